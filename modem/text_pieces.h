#pragma once
// Building texts from pieces. On the router's MIPS code every a + b + c chain keeps a
// temporary string and its clean-up per "+"; one out-of-line call does not.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

// The pieces one after another, in one allocation.
std::string joined(std::initializer_list<std::string_view> pieces);

// std::to_string's text, out of line: its inline form is large on the router.
std::string decimal_text(long long value);

// cut_to_buffer in place: text as a buffer of size bytes holds it, at most size-1 characters.
void cut_in_place(std::string& text, size_t size);
