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

TEST(UnicodeText, EquivalenceOrderAndWords) {
  const std::string precomposed = "\xC3\xA9", decomposed = "e\xCC\x81";
  EXPECT_TRUE(Platform::canonicallyEqual(precomposed, decomposed));
  EXPECT_FALSE(Platform::canonicallyEqual("e", precomposed));
  EXPECT_FALSE(Platform::canonicallyEqual("a\xFF", "a\xFE")) << "invalid bytes are never made equal";

  EXPECT_TRUE(Platform::caseInsensitiveEqual("Users", "USERS"));
  EXPECT_TRUE(Platform::caseInsensitiveEqual("\xC3\x84rger", "a\xCC\x88RGER"));  // Ärger, ä stored apart
  EXPECT_FALSE(Platform::caseInsensitiveEqual("Users", "User"));

  struct Order {
    const char *a, *b;
    int sign;
  };
  for (const Order& o : {Order{"file9", "file10", -1}, Order{"File", "file", 0}, Order{"a", "B", -1},
                         Order{"resume", "r\xC3\xA9sum\xC3\xA9", -1}, Order{"x2y", "x02y", 0}}) {
    const int got = Platform::localizedStandardCompare(o.a, o.b);
    EXPECT_EQ((got > 0) - (got < 0), o.sign) << o.a << " : " << o.b;
  }

  EXPECT_EQ(Platform::words("Copy of plan-v2_final (3).txt"),
            (std::vector<std::string>{"Copy", "of", "plan", "v2", "final", "3", "txt"}));
  EXPECT_EQ(Platform::words("co\xCC\x81pia\xFF\xD9\xA1x"), (std::vector<std::string>{"c\xC3\xB3pia", "\xD9\xA1x"}));
}

TEST(UnicodeText, FoldedForSearch) {
  struct Row {
    const char* text;
    bool ignoringDiacritics;
    const char* folded;
  };
  const Row rows[] = {
      {"Report-2024.PDF", true, "report-2024.pdf"},
      {"STRASSE", true, "strasse"},
      {"Stra\xC3\x9F" "e", false, "strasse"},         // ß folds in full
      {"Caf\xC3\xA9", true, "cafe"},                   // precomposed é
      {"Cafe\xCC\x81", true, "cafe"},                  // e + combining acute
      {"Caf\xC3\xA9", false, "caf\xC3\xA9"},           // accents kept without the flag
      {"CAFE\xCC\x81", false, "caf\xC3\xA9"},          // ...in their composed form
      {"\xE2\x84\xAA" "ey", false, "key"},             // Kelvin sign
      {"\xEA\xB0\x81", true, "\xEA\xB0\x81"},          // a Hangul syllable stays whole
      {"a\xFF", true, "a\xEF\xBF\xBD"},                // ill-formed bytes fold as U+FFFD
  };
  for (const Row& row : rows)
    EXPECT_EQ(Platform::foldedForSearch(row.text, row.ignoringDiacritics), row.folded) << row.text;
}

TEST(UnicodeText, TrimmingWhitespace) {
  const std::pair<const char*, const char*> rows[] = {
      {"  a b \t", "a b"},
      {"\t\xC2\xA0\xE3\x80\x80 x", "x"},  // no-break space, ideographic space
      {"\nx\n", "\nx\n"},                  // line breaks are not white space here
      {" \t ", ""},
      {" \xFF ", "\xFF"},                  // ill-formed bytes are not white space
      {"", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(Platform::trimmingWhitespace(in), out) << in;
}

TEST(UnicodeText, TrimmingWhitespaceAndNewlines) {
  const std::pair<const char*, const char*> rows[] = {
      {"\r\n  Bad request.\n", "Bad request."},
      {"\xE2\x80\xA8 a\nb \xC2\x85", "a\nb"},  // line separator, next line; inner breaks stay
      {"\n\t\v\f", ""},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(Platform::trimmingWhitespaceAndNewlines(in), out) << in;
}

}  // namespace
