#include "platform/text.h"

#include <climits>
#include <cstdlib>

// Out of line: these are called from every folder, and inlined they repeat at each call.

bool is_file_name(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos && name != "." && name != "..";
}

std::string cut_to_buffer(std::string text, size_t size) {
  if (text.size() >= size) text.resize(size ? size - 1 : 0);
  return text;
}

long long decimal_number(const std::string& text) {
  return std::strtoll(text.c_str(), nullptr, 10);
}

int decimal_int(const std::string& text) {
  long long value = decimal_number(text);
  return value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : static_cast<int>(value);
}
