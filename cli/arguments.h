#pragma once
// How tarn_modem reads its arguments: "-D", "-B", a bus, then the command word and its
// operands. Shared by the program itself and by the code that must tell what a running
// instance was started for.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The bus when the arguments name none.
inline constexpr char kDefaultCommandLineBus[] = "1-1.2";

// The argument after the options is taken as the bus when it contains "1-1", "2-1" or "000";
// any other text is the command word.
bool command_line_takes_as_bus(std::string_view arg);

struct command_line {
  std::string bus;                    // the bus named, else kDefaultCommandLineBus
  std::string word;                   // the command word
  std::vector<std::string> operands;  // the arguments after it
};

// args[0] is the program name. nullopt when the arguments end before a command word (the
// program then prints its usage).
std::optional<command_line> parse_command_line(const std::vector<std::string>& args);
