/*
 * Joins pieces, prints numbers and shortens texts so that they fit a buffer with its terminator.
 */
#include "modem/text_pieces.h"

#include <cstdio>

std::string joined(std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string text;
  text.reserve(size);
  for (std::string_view piece : pieces) text += piece;
  return text;
}

std::string decimal_text(long long value) {
  char text[24];
  int length = std::snprintf(text, sizeof text, "%lld", value);
  return std::string(text, static_cast<size_t>(length));
}

void cut_in_place(std::string& text, size_t size) {
  // Size 0 is handled apart, since size - 1 would wrap around; it gives an empty text.
  if (text.size() >= size) text.resize(size ? size - 1 : 0);
}
