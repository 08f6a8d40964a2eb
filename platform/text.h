#pragma once
// Small text tests shared by the parsers and the request checks.
#include <string_view>

inline bool contains(std::string_view text, std::string_view key) {
  return text.find(key) != std::string_view::npos;
}

// One path component: not empty, no "/", not "." or "..". Request and configuration values that
// name a file or directory are held to this, so they cannot lead out of their directory.
inline bool is_file_name(std::string_view name) {
  return !name.empty() && !contains(name, "/") && name != "." && name != "..";
}
