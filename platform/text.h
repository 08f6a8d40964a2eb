#pragma once
// Small text tests shared by the parsers and the request checks.
#include <cstddef>
#include <string>
#include <string_view>

inline bool contains(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos;
}

// One path component: not empty, no "/", not "." or "..". Request and configuration values that
// name a file or directory are held to this, so they cannot lead out of their directory.
inline bool is_file_name(std::string_view name) {
  return !name.empty() && !contains(name, "/") && name != "." && name != "..";
}

// text as a buffer of size bytes holds it: at most size-1 characters.
inline std::string cut_to_buffer(std::string text, size_t size) {
  if (text.size() >= size) text.resize(size ? size - 1 : 0);
  return text;
}
