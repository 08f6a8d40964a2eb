#include "cli/arguments.h"

bool command_line_takes_as_bus(std::string_view arg) {
  for (std::string_view key : {"1-1", "2-1", "000"}) {
    if (arg.find(key) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<command_line> parse_command_line(const std::vector<std::string>& args) {
  size_t next = 1;
  if (next < args.size() && args[next] == "-D") ++next;
  // "-B" only announces a bus; the text of the next argument decides whether it is one.
  if (next < args.size() && args[next] == "-B") ++next;
  command_line line{kDefaultCommandLineBus, {}, {}};
  if (next < args.size() && command_line_takes_as_bus(args[next])) line.bus = args[next++];
  if (next >= args.size()) return std::nullopt;
  line.word = args[next++];
  // One by one: a range assign is inlined whole, with its own exception paths.
  for (; next < args.size(); ++next) line.operands.push_back(args[next]);
  return line;
}
