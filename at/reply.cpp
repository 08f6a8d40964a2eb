/*
 * Judges AT replies, cuts fields out of reply lines and converts text between charsets. The
 * functions keep no state between calls, so they can be used in any order. Both iconv entry points
 * share convert_into and differ in what out holds after a failure. UTF-16 is also decoded by hand,
 * so that a broken surrogate is replaced instead of ending the conversion.
 */
#include "at/reply.h"

#include <iconv.h>

#include <algorithm>
#include <cstring>

int is_ok(std::string_view text) {
  // Goes on after a miss: in "OKAY\r\nOK\r\n" the match at 0 is followed by 'A', the one at 6 by
  // CR. A bare "OK" at the very end does not count.
  for (size_t at = text.find("OK"); at != std::string_view::npos; at = text.find("OK", at + 1)) {
    if (at + 2 < text.size() && (text[at + 2] == '\r' || text[at + 2] == '\n')) return 1;
  }
  return 0;
}

int has_keystr(std::string_view text, std::string_view key) {
  if (text.empty()) return 0;
  return text.find(key) != std::string_view::npos ? 1 : 0;
}

namespace {

// [start, end) without one closing quote; an empty field ("") keeps start <= end.
void copy_field(const char* start, const char* end, std::string& out, size_t size) {
  // For "" the start already stands on the closing quote, so dropping that quote leaves start ==
  // end.
  if (end > start && end[-1] == '"') --end;
  size_t length = static_cast<size_t>(end - start);
  // A size of 0 gives an empty field instead of wrapping around.
  out.assign(start, std::min(length, size ? size - 1 : 0));
}

const char* skip_quote(const char* p) { return *p == '"' ? p + 1 : p; }

}  // namespace

int get_at_field(const char* text, int index, std::string& out, size_t size) {
  if (!text) return -1;
  const char* field = skip_quote(text);
  // commas + 1 is the index of the field being scanned. For "+CSQ: 15,99\r" and index 1, the comma
  // raises commas to 0 and moves field to "99", which the CR then closes.
  int commas = -1;
  for (const char* p = text; *p; ++p) {
    if (*p == ',') {
      if (commas + 1 == index) {
        copy_field(field, p, out, size);
        return 0;
      }
      ++commas;
      field = skip_quote(p + 1);
    } else if (*p == '\r') {
      // Field 0 of an unquoted line without a comma is not taken as a field.
      if (commas + 1 != index || (index == 0 && *text != '"')) return -1;
      copy_field(field, p, out, size);
      return 0;
    } else if (*p == '\n') {
      return -1;
    }
  }
  return -1;
}

namespace {

// Closes the converter on every return path; a copy would close it twice. iconv_open reports
// failure as -1, not as null.
struct IconvHandle {
  iconv_t cd;
  explicit IconvHandle(iconv_t handle) : cd(handle) {}
  ~IconvHandle() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  explicit operator bool() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

// iconv into a buffer of `room` bytes, cut to what was written; false when iconv stopped early.
bool convert_into(iconv_t cd, std::string_view input, std::string& buffer, size_t room) {
  buffer.assign(room, '\0');
  // iconv's prototype wants char** even though it never writes the input.
  char* in = const_cast<char*>(input.data());
  size_t in_left = input.size();
  char* dst = buffer.data();
  size_t dst_left = room;
  // Other results count inexact conversions and are successes.
  bool done = iconv(cd, &in, &in_left, &dst, &dst_left) != static_cast<size_t>(-1);
  buffer.resize(room - dst_left);
  return done;
}

}  // namespace

int charset_convert(const char* from, const char* to, std::string_view input, std::string& out,
                    size_t room) {
  IconvHandle converter(iconv_open(to, from));
  if (!converter) return -1;
  // A separate buffer keeps out intact on failure and lets input be a view of out.
  // charset_convert_prefix clears out first, so there input must not point into it.
  std::string buffer;
  if (!convert_into(converter.cd, input, buffer, room)) return -1;
  out = std::move(buffer);
  return static_cast<int>(out.size());
}

int charset_convert_prefix(const char* from, const char* to, std::string_view input,
                           std::string& out, size_t room) {
  out.clear();
  IconvHandle converter(iconv_open(to, from));
  if (!converter) return -1;
  bool done = convert_into(converter.cd, input, out, room);
  return done ? static_cast<int>(out.size()) : -1;
}

// Does not check the range, so callers keep surrogates and values above 0x10FFFF out. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string utf16be_to_utf8_lossy(std::string_view bytes) {
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 8 |
                                 static_cast<unsigned char>(bytes[i + 1]));
  };
  std::string out;
  // An odd last byte falls away in the division.
  size_t units = bytes.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t code = unit(2 * i);
    bool high = code >= 0xD800 && code <= 0xDBFF;
    bool low = code >= 0xDC00 && code <= 0xDFFF;
    if (high && i + 1 == units) break;  // its partner was cut off
    if (high) {
      uint32_t next = unit(2 * (i + 1));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // After an unpaired high surrogate i has not moved past the next unit, so that unit is still
    // decoded in its own right.
    append_utf8(out, high || low ? 0xFFFD : code);
  }
  return out;
}
