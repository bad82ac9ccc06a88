/*
 * Turns environment variables into on/off switches, numbers, byte sizes and thread counts. Each
 * env_*_or function reads the variable through env_value, parses it with a parse_* helper, and
 * returns the caller's fallback when the variable is unset or fails to parse. Nothing is cached,
 * so every call reads the environment again. The strict parsers use from_chars over the whole
 * string, while parse_leading_uint64 follows strtoull and ignores trailing text.
 */
#include "core/env_config.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace vormik {
namespace {

template <class T>
std::optional<T> parse_whole(const std::string& text) {
    if (text.empty()) return std::nullopt;
    T value{};
    const char* first = text.data();
    const char* last = first + text.size();
    const auto [end, error] = std::from_chars(first, last, value);
    // A stop before `last` rejects trailing text, so "12x" gives nothing. from_chars also flags
    // out-of-range values and does not skip leading blanks, so " 5" and overflowing text give
    // nothing too.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

// Lowers ASCII letters byte by byte and leaves every other byte as it is, whatever the locale.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool switch_value_is_on(const std::string& value) {
    const std::string lowered = ascii_lower(value);
    for (const char* off : {"0", "false", "no", "off", "disable", "disabled"})
        if (lowered == off) return false;
    return true;
}

bool env_switch(std::initializer_list<const char*> names, bool default_on) {
    for (const char* name : names) {
        const auto value = env_value(name);
        if (!value) continue;
        // An empty value still ends the search at this name, so later names in the list are never
        // consulted.
        if (value->empty()) return default_on;
        return switch_value_is_on(*value);
    }
    return default_on;
}

std::optional<std::int64_t> parse_whole_int64(const std::string& text) {
    return parse_whole<std::int64_t>(text);
}

std::optional<std::uint64_t> parse_whole_uint64(const std::string& text) {
    return parse_whole<std::uint64_t>(text);
}

std::optional<double> parse_whole_double(const std::string& text) {
    return parse_whole<double>(text);
}

namespace {

std::string without_blanks_around(const std::string& text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(const std::string& text) {
    const std::string trimmed = without_blanks_around(text);
    std::size_t digits = 0;
    while (digits < trimmed.size() && trimmed[digits] >= '0' && trimmed[digits] <= '9') ++digits;
    const auto value = parse_whole_uint64(trimmed.substr(0, digits));
    if (!value || *value == 0) return std::nullopt;
    const std::string unit = ascii_lower(without_blanks_around(trimmed.substr(digits)));
    unsigned shift = 0;
    // A bare number means kibibytes: "8" gives 8 << 10 = 8192.
    if (unit.empty() || unit == "k")
        shift = 10;
    else if (unit == "m")
        shift = 20;
    else if (unit == "g")
        shift = 30;
    else if (unit != "b")
        return std::nullopt;
    // Refuses values whose shift would lose high bits. With G (shift 30), anything above 2^34 - 1
    // is refused.
    if (*value > (~std::uint64_t{0} >> shift)) return std::nullopt;
    return *value << shift;
}

std::optional<std::int64_t> parse_first_count(const std::string& text) {
    // With no comma, find gives npos and substr keeps the whole text, so "4" and "4,2" both give
    // 4.
    const auto count = parse_whole_int64(without_blanks_around(text.substr(0, text.find(','))));
    if (!count || *count < 1) return std::nullopt;
    return count;
}

std::int64_t env_int64_or(const char* name, std::int64_t fallback) {
    const auto value = env_value(name);
    if (!value) return fallback;
    // An empty value falls back too, because parse_whole rejects empty text.
    return parse_whole_int64(*value).value_or(fallback);
}

std::uint64_t env_uint64_or(const char* name, std::uint64_t fallback) {
    const auto value = env_value(name);
    if (!value) return fallback;
    return parse_whole_uint64(*value).value_or(fallback);
}

double env_double_or(const char* name, double fallback) {
    const auto value = env_value(name);
    if (!value) return fallback;
    return parse_whole_double(*value).value_or(fallback);
}

std::optional<std::uint64_t> parse_leading_uint64(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // An unchanged end means no digits were read, as for "abc". For "64MB" the result is 64.
    if (end == text.c_str()) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::uint64_t env_leading_uint64_or(const char* name, std::uint64_t fallback) {
    const auto value = env_value(name);
    if (!value) return fallback;
    return parse_leading_uint64(*value).value_or(fallback);
}

}  // namespace vormik
