#pragma once
// USSD: the checks a code passes before it is sent, and the decoding of the network's reply.
//
// The network answers with "+CUSD: <m>[,<str>,<dcs>]" after the OK of AT+CUSD=1. How <str> is
// written depends on the data coding scheme <dcs> and on the character set the modem was told
// with AT+CSCS: Quectel EC25 and RM520N give GSM 7-bit messages as text under "GSM" and "IRA"
// and as UTF-16BE hex under "UCS2"; UCS-2 messages (Cyrillic, Chinese) always come as UTF-16BE
// hex, 8-bit ones as hex octets. All functions here are pure.
#include <optional>
#include <string>
#include <string_view>

// What the text of a code may hold: "*", "#", "+" and digits (a menu answer is digits), at
// most kUssdCodeMax characters, so nothing in it can change the AT command it goes into.
inline constexpr size_t kUssdCodeMax = 100;
bool ussd_code_is_valid(std::string_view code);

// The TE character set the modem reports for "AT+CSCS?".
enum class UssdCharset { Gsm, Ira, Ucs2, Hex };
// "+CSCS: \"UCS2\"" and the like; unknown or missing names read as Gsm, the modules' default.
UssdCharset parse_cscs_read(std::string_view reply);

// The code as the AT+CUSD string parameter must be written in the TE character set: as is
// under GSM and IRA (dial characters are the same there), as UTF-16BE hex under UCS2, as hex
// octets under HEX.
std::string encode_ussd_code(std::string_view code, UssdCharset charset);
// A menu answer: digits only.
bool ussd_is_menu_answer(std::string_view code);

// The alphabet a data coding scheme (CBS coding groups) selects.
enum class UssdAlphabet { Gsm7, Eight, Ucs2 };
UssdAlphabet ussd_alphabet(int dcs);

struct UssdReply {
  int status = -1;   // 0 done, 1 further user action required, 2 terminated by network, ...
  std::string text;  // as the modem sent it, between the quotes; empty when none
  int dcs = -1;      // -1 when the line carries none
};
// The first "+CUSD: " line of a reply; std::nullopt when there is none or its status is not a
// number. The text may hold commas; it runs to the last quote of the line.
std::optional<UssdReply> parse_cusd(std::string_view reply);

// The reply's text in UTF-8; std::nullopt when it is not in the form its coding and the
// character set call for (odd or non-hex digits where hex is due).
std::optional<std::string> decode_ussd_text(std::string_view text, int dcs, UssdCharset charset);

// Building blocks, exposed for their tests.
// Hex digits to octets; std::nullopt on an odd count or a non-hex digit.
std::optional<std::string> hex_to_octets(std::string_view hex);
// GSM 7-bit septets packed into octets (the first septet in the low bits), unpacked one per
// octet; the padding septet of a message that leaves 7 bits spare (CR, or 0) is dropped.
std::string unpack_gsm7(std::string_view octets);
// Septet values (one per octet) through the default alphabet and its extension table (0x1B
// escapes) to UTF-8.
std::string gsm7_to_utf8(std::string_view septets);
