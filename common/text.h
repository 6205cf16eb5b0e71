// UTF-8 / UTF-16 conversion, Unicode case mapping and small text helpers.
// Case tables are generated at build time from the Unicode data files, so both targets map
// every character identically whatever the host's locale or C library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// True iff `text` is well-formed UTF-8 (no surrogates, no overlongs, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// Decodes UTF-8; raises ValidationError on malformed input.
std::u32string utf8_to_utf32(std::string_view text);
std::string utf32_to_utf8(std::u32string_view text);

// UTF-16 conversions. A lone surrogate in UTF-16 input raises ValidationError.
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::u16string_view text);

// Full Unicode case folding (status C and F): "ß" folds to "ss", "İ" to "i̇".
std::string casefold(std::string_view text);

// Simple (one-to-one) lower-case mapping of every character.
std::string simple_lower(std::string_view text);

// Lowercase hexadecimal text of bytes.
std::string to_hex(const void* data, std::size_t size);

}  // namespace kivo
