#pragma once
// Pure parsers of the standard identity, SIM and registration replies. Each takes the raw reply
// (echo, CR LF line ends, final OK or ERROR) and leaves its outputs untouched when it fails.
// Whether the reply ended in OK is the caller's test (is_ok).
#include <cstddef>
#include <string>
#include <string_view>

// "ATI": the text after "Model:" on its line (blanks after the colon and the line's CR
// dropped), else the revision: "Revision: EC25EFAR06A06M4G\r\n" gives the text between the
// blank and the CR. 0, or -1 when the reply has neither label.
int parse_ati(std::string_view reply, std::string& out);

// "AT+GSN": the first 15 decimal digits of the whole reply, wherever they stand. 0 or -1.
int parse_gsn(std::string_view reply, std::string& out);

// "AT+QGMR": the first line after the first CR LF ("\r\nEM05GFAR07A07M1G\r\n\r\nOK"), cut to
// `room` characters. Refused (-1) when the cut value is empty, contains "OK", or does not
// contain a non-empty pattern.
int parse_qgmr(std::string_view reply, std::string_view pattern, std::string& out,
               size_t room = std::string_view::npos);

// "AT+CPIN?": 2 PIN, 5 PUK, 3 READY; -1 for "ERROR" or any other state (PIN2 included).
int parse_cpin_read(std::string_view reply);

// "AT+CIMI", "AT+ICCID", "AT+QCCID": the first `count` digits of the reply's first run of
// digits. A first run shorter than count fails; later runs are not looked at.
int parse_first_digit_run(std::string_view reply, size_t count, std::string& out);

// "AT+ICCID", "AT+QCCID": 20 digits as parse_first_digit_run takes them, or the 19 digits of
// a number padded with "F" to 20 characters (+ICCID: 8949020000123456789F), as many SIMs are.
int parse_iccid(std::string_view reply, std::string& out);

// "AT+CNUM": +CNUM: "","+4917612345678",145 gives 4917612345678, the first run of digits
// between the first comma and the next, at most 20 of them. -1 when there is no digit.
int parse_cnum(std::string_view reply, std::string& out);

// "AT+COPS?" (+COPS: 0,0,"Vodafone.de",7) and "AT^EONS=1": the text between the first two
// double quotes. -1 without two quotes or for an empty name.
int parse_cops_read(std::string_view reply, std::string& out);

// Hex text to bytes, two digits a byte ("0041" -> "\0A"); a trailing odd digit is ignored.
// -1 on a character that is not a hex digit.
int parse_hex_bytes(std::string_view hex, std::string& out);

// The longest prefix of UTF-8 text of at most max bytes that does not end inside a character.
std::string_view utf8_prefix(std::string_view text, size_t max);

// "AT+CREG?", "AT+CEREG?", "AT+C5GREG?": registered at home or roaming, with the status as the
// last field of its line (+CEREG: 0,1\r). A line with location fields after it does not match.
bool parse_creg_registered(std::string_view reply);

// "AT^NDISSTATQRY?": ^NDISSTATQRY: 1,,,"IPV4" is connected.
bool parse_ndisstatqry_connected(std::string_view reply);

// "AT+CSQ": the CSQ index after "+CSQ: " read as atoi does, sign inverted (31,99 -> -31;
// 99 -> -99). 0, or -1 without the prefix.
int parse_csq(std::string_view reply, int& rssi);

// "AT+QUIMSLOT?": the slot after "+QUIMSLOT: " up to CR (at most 31 characters) read as atoi
// does; 0 without the prefix.
int parse_quimslot_read(std::string_view reply);
