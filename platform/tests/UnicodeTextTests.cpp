#include <gtest/gtest.h>

#include "platform/UnicodeText.h"

namespace {

TEST(UnicodeText, LowercasedFollowsUnicodeNotAscii) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"/Users/ME/Desktop", "/users/me/desktop"},
      {"Tool.APP", "tool.app"},
      {"\xC3\x84pfel", "\xC3\xA4pfel"},      // Ä -> ä
      {"tool.\xE2\x84\xAA" "EY", "tool.key"},  // Kelvin sign -> k
      {"\xC4\xB0", "i\xCC\x87"},             // İ -> i + combining dot (full mapping)
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(Platform::lowercased(in), out) << in;
}

TEST(UnicodeText, LowercasedKeepsInvalidBytes) {
  EXPECT_EQ(Platform::lowercased("A\xFF" "B\xC3\x84"), "a\xFF" "b\xC3\xA4");
  EXPECT_EQ(Platform::lowercased("\xC3"), "\xC3");  // a cut sequence stays as it is
  EXPECT_NE(Platform::lowercased("/X\xFE"), Platform::lowercased("/X\xFF"));
}

TEST(UnicodeText, CanonicalCompare) {
  EXPECT_LT(Platform::canonicalCompare("A.systemextension", "B.systemextension"), 0);
  EXPECT_GT(Platform::canonicalCompare("b", "B"), 0);
  EXPECT_EQ(Platform::canonicalCompare("same", "same"), 0);
  // "é" precomposed and decomposed are canonically equal: only their bytes order them,
  // and both sort before "f" although the decomposed form starts with "e" + U+0301.
  const std::string precomposed = "\xC3\xA9";
  const std::string decomposed = "e\xCC\x81";
  EXPECT_NE(Platform::canonicalCompare(precomposed, decomposed), 0);
  EXPECT_EQ(Platform::canonicalCompare(precomposed, decomposed), -Platform::canonicalCompare(decomposed, precomposed));
  EXPECT_GT(Platform::canonicalCompare(decomposed, "f"), 0);  // U+00E9 > 'f' by scalar value
  EXPECT_GT(Platform::canonicalCompare(decomposed, "ez"), 0);
}

}  // namespace
