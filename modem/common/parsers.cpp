/*
 * Turns raw modem replies into values by plain text search, without any I/O or shared state. The
 * parsers work on views into the caller's reply and copy into the output string at the point of
 * success, so a failed parse leaves the earlier value in place. Small helpers do the number
 * reading, trimming and hex decoding. parse_iccid builds on parse_first_digit_run; the other
 * parsers stand alone.
 */
#include "modem/common/parsers.h"

#include <climits>

namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr size_t kImeiDigits = 15;
constexpr size_t kPhoneDigits = 20;
constexpr size_t kSlotText = 31;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// atoi without its undefined overflow: blanks, an optional sign, leading digits; clamped.
int atoi_view(std::string_view text) {
  size_t at = text.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string_view::npos) return 0;
  bool negative = false;
  if (text[at] == '+' || text[at] == '-') negative = text[at++] == '-';
  long long value = 0;
  for (; at < text.size() && is_digit(text[at]); ++at) {
    value = value * 10 + (text[at] - '0');
    // Checked after each digit, so value stays far below the long long limit: 99999999999 stops at
    // the tenth digit and gives 2147483647. The clamp is symmetric, so the lowest result is
    // -2147483647.
    if (value > INT_MAX) {
      value = INT_MAX;
      break;
    }
  }
  return static_cast<int>(negative ? -value : value);
}

std::string_view trim_right(std::string_view text, std::string_view chars) {
  size_t end = text.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::string_view model_line(std::string_view reply, size_t label) {
  // 6 is the length of "Model:". If no LF follows, find gives npos and the rest of the reply is
  // taken as the line.
  std::string_view rest = reply.substr(label + 6);
  rest = rest.substr(0, rest.find('\n'));
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return trim_right(rest.substr(start), " \t\r");
}

// "Revision: X\r\n": X. Without an LF the label's blank stays in (as modules never send it).
std::string_view revision_line(std::string_view reply, size_t label) {
  size_t lf = reply.find('\n', label);
  if (lf == std::string_view::npos) return reply.substr(label + 9);
  // For "Revision: X\r\n" with the label at 0, the LF is at 12, end is 11 and start is 10, which
  // leaves "X".
  size_t end = lf > label && reply[lf - 1] == '\r' ? lf - 1 : lf;
  size_t start = label + 10;
  // With nothing after the label, as in "Revision:\r\n", end is 9 and start 10; the test keeps the
  // unsigned subtraction from wrapping.
  return start < end ? reply.substr(start, end - start) : std::string_view();
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of a character as its first byte announces it: 0xC3 gives 2, 0xE2 gives 3.
size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 1;  // stray continuation or invalid byte: not ours to repair
}

}  // namespace

// "Model:" wins wherever it stands, even after a "Revision:" line. Finding a label is enough for
// 0, so the text may be empty and the caller has to test it.
int parse_ati(std::string_view reply, std::string& out) {
  if (size_t label = reply.find("Model:"); label != std::string_view::npos) {
    out = model_line(reply, label);
    return 0;
  }
  if (size_t label = reply.find("Revision:"); label != std::string_view::npos) {
    out = revision_line(reply, label);
    return 0;
  }
  return -1;
}

int parse_gsn(std::string_view reply, std::string& out) {
  std::string digits;
  // Digits are collected across gaps, so separate runs are joined until the fifteenth is reached.
  for (char c : reply) {
    if (!is_digit(c)) continue;
    digits += c;
    if (digits.size() == kImeiDigits) {
      out = std::move(digits);
      return 0;
    }
  }
  return -1;
}

int parse_qgmr(std::string_view reply, std::string_view pattern, std::string& out, size_t room) {
  size_t first = reply.find("\r\n");
  if (first == std::string_view::npos) return -1;
  // Searched from first, not from start, so that an empty first line is noticed: in "\r\n\r\nOK"
  // both first and end are 0, start is 2, and the value is empty and refused.
  size_t end = reply.find("\r\n\r\n", first);
  size_t start = first + 2;
  std::string_view value = end == std::string_view::npos ? reply.substr(start)
                           : end > start                 ? reply.substr(start, end - start)
                                                           : std::string_view();
  // The cut comes before the tests, so the pattern must lie wholly within the first room
  // characters.
  value = value.substr(0, room);
  if (!pattern.empty() && value.find(pattern) == std::string_view::npos) return -1;
  if (value.empty() || value.find("OK") != std::string_view::npos) return -1;
  out = value;
  return 0;
}

int parse_cpin_read(std::string_view reply) {
  if (reply.find("ERROR") != std::string_view::npos) return -1;
  // The CR is part of the match: it keeps out "SIM PIN2\r" and the echoed command "AT+CPIN?\r".
  if (reply.find("PIN\r") != std::string_view::npos) return 2;
  if (reply.find("PUK\r") != std::string_view::npos) return 5;
  if (reply.find("READY") != std::string_view::npos) return 3;
  return -1;
}

int parse_first_digit_run(std::string_view reply, size_t count, std::string& out) {
  size_t start = reply.find_first_of(kDigits);
  if (start == std::string_view::npos) return -1;
  size_t end = reply.find_first_not_of(kDigits, start);
  size_t run = (end == std::string_view::npos ? reply.size() : end) - start;
  if (run < count) return -1;
  out = reply.substr(start, count);
  return 0;
}

int parse_iccid(std::string_view reply, std::string& out) {
  constexpr size_t kDigitsFull = 20, kDigitsPadded = 19;
  if (parse_first_digit_run(reply, kDigitsFull, out) == 0) return 0;
  size_t start = reply.find_first_of(kDigits);
  if (start == std::string_view::npos) return -1;
  std::string_view rest = reply.substr(start);
  size_t run = rest.find_first_not_of(kDigits);
  // If the digits run to the end of the reply, run is npos and the first comparison already fails,
  // so rest[run] is not read out of range.
  if (run != kDigitsPadded || (rest[run] != 'F' && rest[run] != 'f')) return -1;
  out = rest.substr(0, kDigitsPadded);
  return 0;
}

int parse_cnum(std::string_view reply, std::string& out) {
  size_t comma = reply.find(',');
  if (comma == std::string_view::npos) return -1;
  std::string_view field = reply.substr(comma + 1);
  field = field.substr(0, field.find(','));
  size_t start = field.find_first_of(kDigits);
  if (start == std::string_view::npos) return -1;
  // When no other character follows the digits, the count becomes npos minus start, which substr
  // limits to the end of the field.
  std::string_view run = field.substr(start, field.find_first_not_of(kDigits, start) - start);
  out = run.substr(0, kPhoneDigits);
  return 0;
}

int parse_cops_read(std::string_view reply, std::string& out) {
  size_t open = reply.find('"');
  if (open == std::string_view::npos) return -1;
  size_t close = reply.find('"', open + 1);
  if (close == std::string_view::npos || close == open + 1) return -1;
  out = reply.substr(open + 1, close - open - 1);
  return 0;
}

int parse_hex_bytes(std::string_view hex, std::string& out) {
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  // The condition at + 1 < size drops an odd last digit: "004" gives the single byte 0x00. Empty
  // input succeeds with an empty result.
  for (size_t at = 0; at + 1 < hex.size(); at += 2) {
    int high = hex_value(hex[at]), low = hex_value(hex[at + 1]);
    if (high < 0 || low < 0) return -1;
    bytes += static_cast<char>(high << 4 | low);
  }
  out = std::move(bytes);
  return 0;
}

// Cuts at max bytes, then checks whether the last character is still complete. For "aé" (61 C3 A9)
// and max 2, the lead byte C3 is at 1 and needs 2 bytes; 1 + 2 exceeds 2, so "a" is returned. With
// max 3 it fits and the text is kept.
std::string_view utf8_prefix(std::string_view text, size_t max) {
  text = text.substr(0, max);
  // Back over at most three continuation bytes to the start of the last character.
  size_t lead = text.size();
  for (size_t back = 0; back < 4 && lead > 0; ++back) {
    if ((static_cast<unsigned char>(text[--lead]) & 0xc0) != 0x80) break;
  }
  if (lead < text.size() && lead + utf8_length(static_cast<unsigned char>(text[lead])) > text.size()) {
    return text.substr(0, lead);
  }
  return text;
}

bool parse_creg_registered(std::string_view reply) {
  // The CR ties the digit to the end of the line, so a longer number such as ",10\r" does not
  // count as 1.
  return reply.find(",1\r") != std::string_view::npos ||
         reply.find(",5\r") != std::string_view::npos;
}

bool parse_ndisstatqry_connected(std::string_view reply) {
  return reply.find(": 1,") != std::string_view::npos;
}

int parse_csq(std::string_view reply, int& rssi) {
  constexpr std::string_view prefix = "+CSQ: ";
  size_t at = reply.find(prefix);
  if (at == std::string_view::npos) return -1;
  rssi = -atoi_view(reply.substr(at + prefix.size()));
  return 0;
}

int parse_quimslot_read(std::string_view reply) {
  constexpr std::string_view prefix = "+QUIMSLOT: ";
  size_t at = reply.find(prefix);
  if (at == std::string_view::npos) return 0;
  std::string_view slot = reply.substr(at + prefix.size());
  // Without a CR the whole rest is kept, then limited to kSlotText characters.
  slot = slot.substr(0, slot.find('\r')).substr(0, kSlotText);
  return atoi_view(slot);
}
