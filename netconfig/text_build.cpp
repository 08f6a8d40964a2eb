/*
 * Implements the shared text and argument builders, so that their expanded code exists once.
 */
#include "netconfig/text_build.h"

#include <vector>

#include "platform/process.h"

std::string number_text(long long value) { return std::to_string(value); }

std::string concat(std::initializer_list<std::string_view> parts) {
  // Adding up the sizes first lets reserve allocate once for all parts.
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part.data(), part.size());
  return text;
}

int spawn_args(std::initializer_list<std::string_view> argv) {
  return spawn_detached(std::vector<std::string>(argv.begin(), argv.end()));
}
