/*
 * Turns Json values into text and back. One recursive writer, write_value, produces all three text
 * forms, and a Form value picks the separators, the indentation and whether keys are sorted.
 * format_double gives the float layout that every form shares. parse_json runs a UTF-8 check and a
 * nesting-depth check before handing the text to the library parser. The member_* accessors read
 * typed fields from records and raise MalformedRecord naming the key.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/errors.h"
#include "common/text.h"

namespace kivo {
namespace {

struct Form {
  const char* item_separator;
  const char* key_separator;
  // The indented form uses "," with no trailing space, because newline() starts each item on its
  // own line, so no line ends in a space.
  int indent;  // < 0: single line
  bool sort_keys;
};

constexpr Form kLine{", ", ": ", -1, false};
constexpr Form kIndented{",", ": ", 2, false};
constexpr Form kCanonical{",", ":", -1, true};

void write_string(std::string& out, const std::string& s) {
  // The whole string is checked first, so any byte of 0x80 or above copied below belongs to a
  // well-formed character and the output stays valid UTF-8.
  if (!valid_utf8(s)) throw ValidationError("JSON 文本含无法编码的字符");
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void newline(std::string& out, const Form& form, int depth) {
  if (form.indent < 0) return;
  out.push_back('\n');
  // Example: indent 2 at depth 3 gives a newline followed by 6 spaces. The single-line forms never
  // get here because of the check above.
  out.append(static_cast<size_t>(form.indent * depth), ' ');
}

// Code-point order equals the byte order of the UTF-8 encodings, which is what std::string's
// comparison gives once characters are compared as unsigned bytes.
bool codepoint_less(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
}

void write_value(std::string& out, const Json& v, const Form& form, int depth) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_double(v.get<double>()); return;
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      // Empty containers return early, so the indented form writes [] rather than a bracket pair
      // split across lines.
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += form.item_separator;
        first = false;
        newline(out, form, depth + 1);
        write_value(out, item, form, depth + 1);
      }
      newline(out, form, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      // Only pointers to each key and value are collected, so sorting for the canonical form moves
      // pairs of pointers and copies no member.
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (form.sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return codepoint_less(*a.first, *b.first); });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) out += form.item_separator;
        first = false;
        newline(out, form, depth + 1);
        write_string(out, *key);
        out += form.key_separator;
        write_value(out, *value, form, depth + 1);
      }
      newline(out, form, depth);
      out.push_back('}');
      return;
    }
    // Binary and discarded values have no JSON text. They leave the switch and reach the throw
    // below.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  throw ValidationError("JSON 值无法编码");
}

std::string dump(const Json& v, const Form& form) {
  std::string out;
  write_value(out, v, form, 0);
  return out;
}

// Being noreturn lets member_int, member_uint and the other accessors end on a call to this
// without a return statement.
[[noreturn]] void malformed(std::string_view key, const char* expected) {
  throw MalformedRecord("记录字段 " + std::string(key) + " 缺失或不是" + expected);
}

}  // namespace

std::string dump_line(const Json& value) { return dump(value, kLine); }
std::string dump_indented(const Json& value) { return dump(value, kIndented); }
std::string canonical_json(const Json& value) { return dump(value, kCanonical); }

std::string format_double(double value) {
  if (!std::isfinite(value)) throw ValidationError("JSON 数值不是有限数");
  // Zero is handled here because the scientific path would produce an exponent form. signbit keeps
  // negative zero as "-0.0" so it reads back with its sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // The shortest round-trip digits come from to_chars in scientific form; the layout is ours.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool negative = sci[0] == '-';
  // The sign is removed here and added back to out, so the digit handling below only sees a
  // positive mantissa.
  if (negative) sci.erase(0, 1);
  auto epos = sci.find('e');
  std::string digits = sci.substr(0, epos);
  // The decimal point is dropped, leaving only the significant digits: "1.2345e+02" becomes digits
  // "12345" with exponent 2.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  int exponent = std::stoi(sci.substr(epos + 1));
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent <= 15) {
    if (exponent < 0) {
      out += "0.";
      // Example: 0.0015 arrives as "1.5e-03" and becomes "0." followed by 2 zeros and "15".
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      size_t int_len = static_cast<size_t>(exponent) + 1;
      // Example: 150 arrives as digits "15" with exponent 2, so int_len is 3 and the result is
      // padded to "150.0". With exponent 2, "12345" splits into "123.45".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    // The exponent gets a sign and at least two digits: 1.5e-5 is written as "1.5e-05" and 1e16 as
    // "1e+16".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += ebuf;
  }
  return out;
}

namespace {

// The deepest nesting of arrays and objects in `text`, outside strings; stops counting once past
// `limit`. Every writer and copy of a value recurses, so depth is refused before a value exists.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash-escaped quote does not end the string, so brackets inside string text are
      // never counted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // Counting stops once the limit is passed. The caller only needs to know that the limit was
      // exceeded, not the exact depth.
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Json parse_json(std::string_view text) {
  if (!valid_utf8(text)) throw ValidationError("JSON 文本不是有效的 UTF-8");
  if (nesting_depth(text, JSON_DEPTH_LIMIT) > JSON_DEPTH_LIMIT) throw ValidationError("JSON 文本嵌套过深");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    // Library parse errors become ValidationError, so callers only need to catch this one type.
    throw ValidationError(std::string("JSON 文本无法解析：") + e.what());
  }
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    // Binary and discarded values count as true.
    default: return true;
  }
}

bool is_integer(const Json& value) {
  return value.is_number_integer() || value.is_number_unsigned();
}

const Json& null_json() {
  static const Json null_value;
  return null_value;
}

const Json& field(const Json& value, std::string_view key) {
  if (!value.is_object()) return null_json();
  auto it = value.find(std::string(key));
  // A missing member and a member that is explicitly null both return the shared null, and callers
  // cannot tell them apart.
  return it == value.end() ? null_json() : *it;
}

const Json& member(const Json& record, std::string_view key) {
  if (!record.is_object()) throw MalformedRecord("记录不是 JSON 对象");
  auto it = record.find(std::string(key));
  if (it == record.end()) throw MalformedRecord("记录缺少字段 " + std::string(key));
  return *it;
}

const std::string& member_string(const Json& record, std::string_view key) {
  const Json& v = member(record, key);
  if (!v.is_string()) malformed(key, "字符串");
  return v.get_ref<const std::string&>();
}

std::int64_t member_int(const Json& record, std::string_view key) {
  const Json& v = member(record, key);
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // An unsigned value is accepted only up to INT64_MAX, so 2^63 is rejected rather than wrapping
  // to a negative number.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  malformed(key, "整数");
}

std::uint64_t member_uint(const Json& record, std::string_view key) {
  const Json& v = member(record, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A signed integer is accepted only when it is not negative, so -1 is rejected rather than
  // becoming a huge unsigned value.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  malformed(key, "非负整数");
}

double member_number(const Json& record, std::string_view key) {
  const Json& v = member(record, key);
  // Integers are accepted and converted to double. Values above 2^53 may lose exactness.
  if (!v.is_number()) malformed(key, "数值");
  return v.get<double>();
}

bool member_bool(const Json& record, std::string_view key) {
  const Json& v = member(record, key);
  if (!v.is_boolean()) malformed(key, "布尔值");
  return v.get<bool>();
}

const Json& member_object(const Json& record, std::string_view key) {
  const Json& v = member(record, key);
  if (!v.is_object()) malformed(key, "对象");
  return v;
}

const Json& member_array(const Json& record, std::string_view key) {
  const Json& v = member(record, key);
  if (!v.is_array()) malformed(key, "数组");
  return v;
}

}  // namespace kivo
