#include "modem/common/ussd.h"

#include <cstdint>

#include "at/reply.h"

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr unsigned char kGsmEscape = 0x1B;

// The GSM 03.38 default alphabet, indexed by septet.
constexpr const char* kGsmDefault[128] = {
    "@",        "\xC2\xA3", "$",        "\xC2\xA5", "\xC3\xA8", "\xC3\xA9", "\xC3\xB9", "\xC3\xAC",
    "\xC3\xB2", "\xC3\x87", "\n",       "\xC3\x98", "\xC3\xB8", "\r",       "\xC3\x85", "\xC3\xA5",
    "\xCE\x94", "_",        "\xCE\xA6", "\xCE\x93", "\xCE\x9B", "\xCE\xA9", "\xCE\xA0", "\xCE\xA8",
    "\xCE\xA3", "\xCE\x98", "\xCE\x9E", " ",        "\xC3\x86", "\xC3\xA6", "\xC3\x9F", "\xC3\x89",
    " ",        "!",        "\"",       "#",        "\xC2\xA4", "%",        "&",        "'",
    "(",        ")",        "*",        "+",        ",",        "-",        ".",        "/",
    "0",        "1",        "2",        "3",        "4",        "5",        "6",        "7",
    "8",        "9",        ":",        ";",        "<",        "=",        ">",        "?",
    "\xC2\xA1", "A",        "B",        "C",        "D",        "E",        "F",        "G",
    "H",        "I",        "J",        "K",        "L",        "M",        "N",        "O",
    "P",        "Q",        "R",        "S",        "T",        "U",        "V",        "W",
    "X",        "Y",        "Z",        "\xC3\x84", "\xC3\x96", "\xC3\x91", "\xC3\x9C", "\xC2\xA7",
    "\xC2\xBF", "a",        "b",        "c",        "d",        "e",        "f",        "g",
    "h",        "i",        "j",        "k",        "l",        "m",        "n",        "o",
    "p",        "q",        "r",        "s",        "t",        "u",        "v",        "w",
    "x",        "y",        "z",        "\xC3\xA4", "\xC3\xB6", "\xC3\xB1", "\xC3\xBC", "\xC3\xA0",
};

// The extension table: the septet after an escape. Others show as their default character.
const char* gsm_extension(unsigned char septet) {
  switch (septet) {
    case 0x0A: return "\f";
    case 0x14: return "^";
    case 0x28: return "{";
    case 0x29: return "}";
    case 0x2F: return "\\";
    case 0x3C: return "[";
    case 0x3D: return "~";
    case 0x3E: return "]";
    case 0x40: return "|";
    case 0x65: return "\xE2\x82\xAC";  // €
    default: return nullptr;
  }
}

// 8-bit data shown as Latin-1, the only reading that cannot fail.
std::string latin1_to_utf8(std::string_view octets) {
  std::string out;
  for (char c : octets) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

// IRA is 7-bit ASCII; anything above it is not text in that set.
std::string ira_to_utf8(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80)
      out += c;
    else
      out += kReplacement;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Up to three decimal digits at the start of text into value; how many were read.
size_t leading_number(std::string_view text, int& value) {
  size_t n = 0;
  int number = 0;
  while (n < text.size() && n < 3 && text[n] >= '0' && text[n] <= '9')
    number = number * 10 + (text[n++] - '0');
  if (n) value = number;
  return n;
}

bool has_high_octet(std::string_view octets) {
  for (char c : octets)
    if (static_cast<unsigned char>(c) & 0x80) return true;
  return false;
}

// Septets one per octet never have the top bit; packed septets of any real text do.
std::string septets_of_hex_octets(std::string_view octets) {
  return has_high_octet(octets) ? unpack_gsm7(octets) : std::string(octets);
}

// GSM 7-bit text under "GSM" or "IRA": as text, except that some firmwares hand the packed
// septets through as hex. Plain text that happens to be all hex digits (a balance "1234")
// has no octet with the top bit, so it stays text.
std::optional<std::string> decode_gsm7_text(std::string_view text, UssdCharset charset) {
  if (auto octets = hex_to_octets(text); octets && !octets->empty() && has_high_octet(*octets))
    return gsm7_to_utf8(unpack_gsm7(*octets));
  return charset == UssdCharset::Ira ? ira_to_utf8(text) : gsm7_to_utf8(text);
}

std::optional<std::string> decode_ucs2_hex(std::string_view text) {
  auto octets = hex_to_octets(text);
  if (!octets || octets->size() % 2 != 0) return std::nullopt;
  return utf16be_to_utf8_lossy(*octets);
}

}  // namespace

bool ussd_code_is_valid(std::string_view code) {
  if (code.empty() || code.size() > kUssdCodeMax) return false;
  for (char c : code)
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+')) return false;
  return true;
}

std::string encode_ussd_code(std::string_view code, UssdCharset charset) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : code) {
    auto byte = static_cast<unsigned char>(c);
    switch (charset) {
      case UssdCharset::Gsm:
      case UssdCharset::Ira: out += c; continue;
      case UssdCharset::Ucs2: out += "00"; break;
      case UssdCharset::Hex: break;
    }
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

bool ussd_is_menu_answer(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

UssdCharset parse_cscs_read(std::string_view reply) {
  size_t at = reply.find("+CSCS: ");
  if (at == std::string_view::npos) return UssdCharset::Gsm;
  std::string_view rest = reply.substr(at + 7);
  if (rest.substr(0, 6) == "\"UCS2\"") return UssdCharset::Ucs2;
  if (rest.substr(0, 5) == "\"IRA\"") return UssdCharset::Ira;
  if (rest.substr(0, 5) == "\"HEX\"") return UssdCharset::Hex;
  return UssdCharset::Gsm;
}

UssdAlphabet ussd_alphabet(int dcs) {
  if (dcs < 0 || dcs > 0xFF) return UssdAlphabet::Gsm7;
  if (dcs == 0x11) return UssdAlphabet::Ucs2;  // UCS-2 preceded by a language indication
  unsigned group = static_cast<unsigned>(dcs) >> 4;
  if ((group >= 0x4 && group <= 0x7) || group == 0x9) {  // general data coding, bits 3-2
    switch ((dcs >> 2) & 0x3) {
      case 1: return UssdAlphabet::Eight;
      case 2: return UssdAlphabet::Ucs2;
      default: return UssdAlphabet::Gsm7;
    }
  }
  if (group == 0xF) return (dcs & 0x04) ? UssdAlphabet::Eight : UssdAlphabet::Gsm7;
  return UssdAlphabet::Gsm7;  // language groups and reserved values
}

std::optional<UssdReply> parse_cusd(std::string_view reply) {
  size_t at = reply.find("+CUSD: ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = reply.substr(at + 7);
  UssdReply out;
  size_t digits = leading_number(line, out.status);
  if (digits == 0) return std::nullopt;
  size_t open = line.find('"', digits);
  if (open == std::string_view::npos || open > line.find_first_of("\r\n")) return out;
  // Menu texts carry line ends of their own: the text ends at the quote that is followed by
  // ",<dcs>" or by the end of the line.
  for (size_t close = line.find('"', open + 1); close != std::string_view::npos;
       close = line.find('"', close + 1)) {
    std::string_view tail = line.substr(close + 1);
    int dcs = -1;
    size_t n = 0;
    if (!tail.empty() && tail[0] == ',') n = leading_number(tail.substr(1), dcs);
    std::string_view after = tail.substr(n ? n + 1 : 0);
    if ((n || tail.empty() || tail[0] == '\r' || tail[0] == '\n') &&
        (after.empty() || after[0] == '\r' || after[0] == '\n')) {
      out.text.assign(line.substr(open + 1, close - open - 1));
      out.dcs = n ? dcs : -1;
      return out;
    }
  }
  return out;
}

std::optional<std::string> hex_to_octets(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]), low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

std::string unpack_gsm7(std::string_view octets) {
  std::string out;
  size_t count = octets.size() * 8 / 7;
  out.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    size_t bit = n * 7;
    size_t byte = bit / 8;
    unsigned shift = bit % 8;
    unsigned value = static_cast<unsigned char>(octets[byte]) >> shift;
    if (shift > 1 && byte + 1 < octets.size())
      value |= static_cast<unsigned>(static_cast<unsigned char>(octets[byte + 1])) << (8 - shift);
    out += static_cast<char>(value & 0x7F);
  }
  // Seven spare bits read as one more septet: CR by the USSD padding rule, 0 by some networks.
  if (!out.empty() && octets.size() % 7 == 0 && (out.back() == '\r' || out.back() == '\0'))
    out.pop_back();
  return out;
}

std::string gsm7_to_utf8(std::string_view septets) {
  std::string out;
  for (size_t i = 0; i < septets.size(); ++i) {
    auto septet = static_cast<unsigned char>(septets[i]);
    if (septet >= 0x80) {
      out += kReplacement;
      continue;
    }
    if (septet == kGsmEscape && i + 1 < septets.size()) {
      auto next = static_cast<unsigned char>(septets[++i]);
      if (next >= 0x80) {
        out += kReplacement;
      } else if (const char* extended = gsm_extension(next)) {
        out += extended;
      } else {
        out += kGsmDefault[next];
      }
      continue;
    }
    out += kGsmDefault[septet];
  }
  return out;
}

std::optional<std::string> decode_ussd_text(std::string_view text, int dcs, UssdCharset charset) {
  std::string_view body = text;
  switch (ussd_alphabet(dcs)) {
    case UssdAlphabet::Ucs2:
      // Coding 0x11 starts with a two-character language indication in the first two octets.
      if (dcs == 0x11 && body.size() >= 4) body.remove_prefix(4);
      return decode_ucs2_hex(body);
    case UssdAlphabet::Eight: {
      auto octets = hex_to_octets(body);
      if (!octets) return std::nullopt;
      return latin1_to_utf8(*octets);
    }
    case UssdAlphabet::Gsm7:
      switch (charset) {
        case UssdCharset::Ucs2: return decode_ucs2_hex(body);
        case UssdCharset::Hex: {
          auto octets = hex_to_octets(body);
          if (!octets) return std::nullopt;
          return gsm7_to_utf8(septets_of_hex_octets(*octets));
        }
        case UssdCharset::Gsm:
        case UssdCharset::Ira: return decode_gsm7_text(body, charset);
      }
  }
  return std::nullopt;
}
