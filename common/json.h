// The JSON value model and the system's three JSON text forms.
//
//  - dump_line:     one line, ", " and ": " separators, members in insertion order (atomic write).
//  - dump_indented: two-space indentation, members in insertion order (run-status files).
//  - canonical_json: no whitespace, members sorted by code point at every depth (hashed and
//                   durable records). Two releases must agree on these bytes exactly.
//
// All three write non-ASCII characters as themselves, integers exactly to 64 bits and doubles as
// the shortest text that reads back to the same value, always distinguishable from an integer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/indexed_map.h"

namespace kivo {

// Members keep their insertion order (dump_line and dump_indented write them so).
using Json = nlohmann::basic_json<IndexedOrderedMap>;

std::string dump_line(const Json& value);
std::string dump_indented(const Json& value);
std::string canonical_json(const Json& value);

// Shortest round-trip text of a finite double: positional with a fraction when the decimal
// exponent lies in [-4, 15] ("1.0", "0.0001"), otherwise mantissa and a signed two-digit-minimum
// exponent ("1e+16", "1.5e-05"). Raises ValidationError for NaN and infinities.
std::string format_double(double value);

// Parses one JSON text. Integers stay exact (64-bit), numbers with a fraction or exponent stay
// doubles. Raises ValidationError for text that is not valid UTF-8 JSON and for arrays and objects
// nested deeper than JSON_DEPTH_LIMIT (no record of ours comes near it).
inline constexpr std::size_t JSON_DEPTH_LIMIT = 64;
Json parse_json(std::string_view text);

// Record access. Each raises MalformedRecord naming the member when it is missing or of the
// wrong JSON type. Booleans are never accepted as integers.
const Json& member(const Json& record, std::string_view key);
const std::string& member_string(const Json& record, std::string_view key);
std::int64_t member_int(const Json& record, std::string_view key);
std::uint64_t member_uint(const Json& record, std::string_view key);
double member_number(const Json& record, std::string_view key);
bool member_bool(const Json& record, std::string_view key);
const Json& member_object(const Json& record, std::string_view key);
const Json& member_array(const Json& record, std::string_view key);

// The truth value of a JSON value: false, null, zero, and empty strings, arrays and objects are
// false; everything else is true.
bool truthy(const Json& value);

// True iff the value is an integer (signed or unsigned), not a boolean or a double.
bool is_integer(const Json& value);

// A JSON null that outlives every caller, for lookups that return a reference.
const Json& null_json();

// A member of an object, or null when the value is no object or lacks it: for reading records
// whose shape is checked elsewhere, or where a missing member simply compares unequal.
const Json& field(const Json& value, std::string_view key);

}  // namespace kivo
