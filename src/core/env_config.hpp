// Reading settings from the process environment.
//
// The one place that reads the process environment. Settings are read
// afresh at each call that uses them. A switch is on unless its value is one
// of the "off" words (compared case-insensitively); numbers are taken only
// when the whole string parses, else the caller's fallback applies, except
// the memory budget, which reads the leading digits as strtoull does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace vormik {

// The variable's value, or nothing when it is not set.
std::optional<std::string> env_value(const char* name);

// False for "0", "false", "no", "off", "disable" and "disabled" in any letter
// case; true for every other value.
bool switch_value_is_on(const std::string& value);

// The first of `names` that is set decides; an empty value, or none set,
// gives `default_on`.
bool env_switch(std::initializer_list<const char*> names, bool default_on);

// Whole-string base-10 parsing: no blanks, no trailing characters, no
// overflow. Return nothing when the text does not parse.
std::optional<std::int64_t> parse_whole_int64(const std::string& text);
std::optional<std::uint64_t> parse_whole_uint64(const std::string& text);
std::optional<double> parse_whole_double(const std::string& text);

// Leading-digits parsing in the manner of strtoull (leading blanks allowed,
// parsing stops at the first character that is not a digit): nothing when
// no character was consumed.
std::optional<std::uint64_t> parse_leading_uint64(const std::string& text);

// A size in bytes written as a whole number with an optional unit B, K, M or
// G (either letter case; K when none), blanks allowed around the unit, as
// OMP_STACKSIZE is written. Nothing when it does not parse, is 0 or does not
// fit 64 bits.
std::optional<std::uint64_t> parse_byte_size(const std::string& text);

// The first entry of a comma-separated list of counts (OMP_NUM_THREADS
// gives one per nesting level), blanks allowed around it; nothing unless it
// is a whole number >= 1.
std::optional<std::int64_t> parse_first_count(const std::string& text);

// The variable parsed as a whole; `fallback` when unset, empty or unparsable.
std::int64_t env_int64_or(const char* name, std::int64_t fallback);
std::uint64_t env_uint64_or(const char* name, std::uint64_t fallback);
double env_double_or(const char* name, double fallback);

// The variable parsed by parse_leading_uint64; `fallback` when unset, empty
// or without leading digits.
std::uint64_t env_leading_uint64_or(const char* name, std::uint64_t fallback);

}  // namespace vormik
