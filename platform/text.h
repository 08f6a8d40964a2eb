#pragma once
// Small text tests shared by the parsers and the request checks.
#include <cstddef>
#include <initializer_list>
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
// The same in place.
void cut_in_place(std::string& text, size_t size);

// Texts built out of line: on the router's MIPS code every std::to_string expands to its digit
// loop where it is called, and every step of an a + "x" + b chain to a call, a move and a
// landing pad; one call to these keeps each place small.
// The pieces one after another, in one allocation.
std::string joined(std::initializer_list<std::string_view> pieces);
// std::to_string's text of value.
std::string decimal_text(long long value);

// A decimal number as strtoll reads it (leading blanks, a sign, digits; 0 without digits),
// saturated at the 64-bit range: a hand-edited or garbled value past 2^31 reads the same on 32-
// and 64-bit routers, where strtol and atoi read it differently.
long long decimal_number(const std::string& text);

// The same saturated at the int range, where atoi's overflow is undefined: "4294967297" is no
// SIM 1.
int decimal_int(const std::string& text);
