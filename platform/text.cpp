/*
 * Small text helpers: one vets a path component, two cut text to what a buffer holds, one
 * concatenates, and the rest convert between integers and decimal text.
 */
#include "platform/text.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

// Out of line: these are called from every folder, and inlined they repeat at each call.

bool is_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

std::string cut_to_buffer(std::string text, size_t size) {
  cut_in_place(text, size);
  return text;
}

void cut_in_place(std::string& text, size_t size) {
  // The size check keeps size - 1 from wrapping when size is 0: the text is then emptied. With
  // size 5, "abcdef" becomes "abcd", while "abcd" stays whole.
  if (text.size() >= size) text.resize(size ? size - 1 : 0);
}

std::string joined(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text += piece;
  return text;
}

std::string decimal_text(long long value) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters and a terminator.
  char text[24];
  int length = std::snprintf(text, sizeof text, "%lld", value);
  return std::string(text, static_cast<size_t>(length));
}

long long decimal_number(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

int decimal_int(const std::string& text) {
  long long value = decimal_number(text);
  return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}
