#pragma once
// Building texts and argument lists out of line. On the router's MIPS code every std::to_string
// expands to its digit loop where it is called, every step of an a + "x" + b chain to a call, a
// move and a landing pad, and every std::vector<std::string> written as a brace list to the
// construction and destruction of each item; one call to these instead keeps each place small.
#include <initializer_list>
#include <string>
#include <string_view>

// The decimal text of value, as std::to_string writes it.
std::string number_text(long long value);

// The parts one after the other.
std::string concat(std::initializer_list<std::string_view> parts);

// spawn_detached of these arguments (argv[0] the program).
int spawn_args(std::initializer_list<std::string_view> argv);
