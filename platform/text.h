#pragma once
// Small text tests shared by the parsers and the request checks.
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

inline bool contains(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos;
}

// One path component: not empty, no "/", not "." or "..". Request and configuration values that
// name a file or directory are held to this, so they cannot lead out of their directory.
bool is_file_name(std::string_view name);

// text as a buffer of size bytes holds it: at most size-1 characters.
std::string cut_to_buffer(std::string text, size_t size);

// A decimal number as strtoll reads it (leading blanks, a sign, digits; 0 without digits),
// saturated at the 64-bit range: a hand-edited or garbled value past 2^31 reads the same on 32-
// and 64-bit routers, where strtol and atoi read it differently.
long long decimal_number(const std::string& text);

// The same saturated at the int range, where atoi's overflow is undefined: "4294967297" is no
// SIM 1.
int decimal_int(const std::string& text);
