/*
 * Tests for the text helpers. casefold applies full folding, where one character may become
 * several, while simple_lower maps each character to exactly one. The UTF-8, UTF-16 and UTF-32
 * conversions round-trip valid text and throw ValidationError on malformed input.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace kivo {
namespace {

TEST(CaseFolding, FullFoldingExpandsAndSimpleLowerDoesNot) {
  struct Case {
    const char* input;
    const char* folded;
    const char* lowered;
  } cases[] = {
      {"D:\\Apps\\Demo", "d:\\apps\\demo", "d:\\apps\\demo"},
      {"Straße", "strasse", "straße"},
      {"ΣΑΣ", "σασ", "σασ"},
      {"İ", "i\xCC\x87", "i"},
      {"Ⅻ", "ⅻ", "ⅻ"},
      {"栗栗助手", "栗栗助手", "栗栗助手"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(casefold(c.input), c.folded) << c.input;
    EXPECT_EQ(simple_lower(c.input), c.lowered) << c.input;
  }
}

TEST(Utf, ConversionsRoundTripAndRefuseMalformedInput) {
  std::string text = "a栗\xF0\x9F\x98\x80";
  std::u16string wide = utf8_to_utf16(text);
  // a and 栗 take one UTF-16 unit each and the emoji takes a surrogate pair, so four in all.
  EXPECT_EQ(wide.size(), 4u);
  EXPECT_EQ(utf16_to_utf8(wide), text);
  EXPECT_THROW(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), ValidationError);
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\xA0"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
    EXPECT_THROW(utf8_to_utf32(bad), ValidationError);
  }
  EXPECT_EQ(to_hex("\x00\xff", 2), "00ff");
}

}  // namespace
}  // namespace kivo
