#pragma once
// Pure functions that judge and parse AT replies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 1 when "OK" directly followed by CR or LF occurs in the text.
int is_ok(std::string_view text);
// 1 when the key occurs in the text (an empty text gives 0).
int has_keystr(std::string_view text, std::string_view key);
// Field `index` (0-based, comma separated) of one reply line, without its surrounding double
// quotes; the last field is found only when the line still ends in CR, and field 0 of a line
// without a comma only when the line starts with a double quote. 0, or -1 with out untouched.
// The field is cut to size-1 characters.
int get_at_field(const char* text, int index, std::string& out, size_t size = 4096);

// The source charset for UCS-2 text from modems and the SMS gateway. They write big-endian
// UTF-16, surrogate pairs included; iconv's "UCS2" is host byte order and BMP only.
inline constexpr char kUcs2Charset[] = "UTF-16BE";

// iconv from `from` to `to`; the number of bytes written into out (at most room), or -1 (out
// untouched). The output is not terminated; input that does not fit in room fails.
int charset_convert(const char* from, const char* to, std::string_view input, std::string& out,
                    size_t room);
// As charset_convert, but out keeps what iconv wrote before it stopped (no room for the next
// character, an invalid or an incomplete sequence), as a caller's buffer would; empty when the
// converter cannot be opened.
int charset_convert_prefix(const char* from, const char* to, std::string_view input,
                           std::string& out, size_t room);

// The code point as UTF-8 at the end of out.
void append_utf8(std::string& out, uint32_t code);
// UTF-16BE to UTF-8; unpaired surrogates become U+FFFD, a unit cut off at the end is dropped.
std::string utf16be_to_utf8_lossy(std::string_view bytes);
