/*
 * Converts text between UTF-8, UTF-16 and UTF-32 and maps letter case. Every UTF-8 read goes
 * through decode_one, which rejects overlong forms, surrogates and values above U+10FFFF. Every
 * UTF-8 write goes through append_utf8. The case functions first decode to code points, then
 * binary-search tables from unicode_tables.inc, which must stay sorted ascending by code for
 * lower_bound to find entries.
 */
#include "common/text.h"

#include <algorithm>

#include "common/errors.h"

namespace kivo {
namespace {

struct FoldEntry {
  char32_t code;
  int length;
  char32_t mapping[3];
};
struct LowerEntry {
  char32_t code;
  char32_t lower;
};

#include "unicode_tables.inc"

// Decodes one character at `i`; returns false on malformed input.
bool decode_one(std::string_view s, std::size_t& i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) {
    out = c;
    i += 1;
    return true;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // The lead byte sets how many continuation bytes follow and the smallest code point that length
  // may encode. A byte of the form 10xxxxxx, or 0xF8 and above, cannot start a character.
  if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
  else return false;
  // All continuation bytes must lie inside the text. A lead byte at the very end fails here
  // instead of reading past the end.
  if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = byte(i + static_cast<std::size_t>(k));
    if ((cc & 0xC0) != 0x80) return false;
    // Each continuation byte adds 6 bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The minimum rejects overlong forms. For example, C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  i += static_cast<std::size_t>(extra) + 1;
  return true;
}

// The caller must pass a valid scalar value; this function does no checking. utf32_to_utf8 checks
// before calling, and the other callers pass decoded or table values.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!decode_one(text, i, cp)) return false;
  }
  return true;
}

std::u32string utf8_to_utf32(std::string_view text) {
  std::u32string out;
  // Reserving one unit per input byte is an upper bound, because every character takes at least
  // one byte.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    if (!decode_one(text, i, cp)) throw ValidationError("文本不是有效的 UTF-8");
    out.push_back(cp);
  }
  return out;
}

std::string utf32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) throw ValidationError("文本含无效字符");
    append_utf8(out, cp);
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_to_utf32(text)) {
    if (cp >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600. Its top 10 bits, 0x3D, give D83D and its low 10
      // bits, 0x200, give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
        throw ValidationError("文本含不成对的代理字符");
      // This reverses the surrogate split: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600. The extra ++i skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      throw ValidationError("文本含不成对的代理字符");
    }
    append_utf8(out, cp);
  }
  return out;
}

std::string casefold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_to_utf32(text)) {
    auto it = std::lower_bound(std::begin(kFoldTable), std::end(kFoldTable), cp,
                               [](const FoldEntry& e, char32_t c) { return e.code < c; });
    if (it != std::end(kFoldTable) && it->code == cp) {
      // A fold entry can expand to as many as three code points, and length says how many are
      // used.
      for (int k = 0; k < it->length; ++k) append_utf8(out, it->mapping[k]);
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::string simple_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : utf8_to_utf32(text)) {
    auto it = std::lower_bound(std::begin(kLowerTable), std::end(kLowerTable), cp,
                               [](const LowerEntry& e, char32_t c) { return e.code < c; });
    append_utf8(out, (it != std::end(kLowerTable) && it->code == cp) ? it->lower : cp);
  }
  return out;
}

std::string to_hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble is written first, so byte 0xAB becomes "ab".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace kivo
