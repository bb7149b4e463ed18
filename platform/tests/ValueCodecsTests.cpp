/*
 * Checks Base64, UUID and UTF-8 helpers by feeding each a few valid values and then near-miss
 * inputs that must be refused.
 */
#include <gtest/gtest.h>

#include "platform/Base64.h"
#include "platform/UnicodeText.h"
#include "platform/Uuid.h"

namespace {

TEST(Base64, RoundTripsEveryLengthAndRefusesWhatIsNotPaddedBase64) {
  std::string bytes;
  // Lengths 0 to 9 reach each remainder modulo 3, so zero, one and two padding characters all
  // occur; the check runs before the append, so empty input comes first.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Platform::Base64::decode(Platform::Base64::encode(bytes)), bytes);
    bytes.push_back(static_cast<char>(0xF0 + i));
  }
  EXPECT_EQ(Platform::Base64::encode("Ma"), "TWE=");
  for (const char* bad : {"TWE", "TW=E", "T WE", "TWE=\n", "====", "TW-_"}) EXPECT_FALSE(Platform::Base64::decode(bad)) << bad;
}

TEST(Uuid, ReadsAndWritesTheCanonicalForm) {
  const auto uuid = Platform::Uuid::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  ASSERT_TRUE(uuid);
  EXPECT_EQ(uuid->uuidString(), "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B");
  // Empty, without hyphens, ending in the non-hex digit g, and wrapped in braces.
  for (const char* bad : {"", "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g",
                          "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4}"})
    EXPECT_FALSE(Platform::Uuid::parse(bad)) << bad;
  EXPECT_NE(Platform::Uuid::random(), Platform::Uuid::random());
}

TEST(UnicodeText, InvalidUTF8IsRecognisedAndReplacedOnlyForDisplay) {
  EXPECT_TRUE(Platform::isValidUTF8("caf\xC3\xA9"));
  // A lead byte cut short, an overlong slash, the surrogate U+D800, and U+110000, one past the
  // last code point.
  for (const char* bad : {"caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"})
    EXPECT_FALSE(Platform::isValidUTF8(bad)) << bad;
  EXPECT_EQ(Platform::replacingInvalidUTF8("a\xE9z"), "a\xEF\xBF\xBDz");
}

}  // namespace
