/*
 * Plays the message store of a module: answers the SMS commands of a SimModem and converts between
 * UTF-8 text and hex PDUs. The hook passes each input to State::answer, which builds +CMGR replies
 * through encode_deliver_pdu and hands the PDU that follows the "> " prompt to submit and so to
 * decode_submit_pdu. Both directions use the same helpers for septets, UTF-16 and swapped digits.
 * The hook and the SmsPduModem object share one State, guarded by its mutex, so a test can read
 * results while the modem's thread answers. AT+CMGS has to come before its PDU, because its reply
 * asks the port for raw input.
 */
#include "tools/sim/sms_pdu.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <map>
#include <mutex>

namespace tarn_sim {
namespace {

// GSM 03.38 default alphabet, by septet.
constexpr char32_t kGsmBasic[128] = {
    U'@',    U'£',    U'$',    U'¥',    U'è',    U'é',    U'ù',    U'ì',
    U'ò',    U'Ç',    U'\n',   U'Ø',    U'ø',    U'\r',   U'Å',    U'å',
    U'Δ',    U'_',    U'Φ',    U'Γ',    U'Λ',    U'Ω',    U'Π',    U'Ψ',
    U'Σ',    U'Θ',    U'Ξ',    0x1B,    U'Æ',    U'æ',    U'ß',    U'É',
    U' ',    U'!',    U'"',    U'#',    U'¤',    U'%',    U'&',    U'\'',
    U'(',    U')',    U'*',    U'+',    U',',    U'-',    U'.',    U'/',
    U'0',    U'1',    U'2',    U'3',    U'4',    U'5',    U'6',    U'7',
    U'8',    U'9',    U':',    U';',    U'<',    U'=',    U'>',    U'?',
    U'¡',    U'A',    U'B',    U'C',    U'D',    U'E',    U'F',    U'G',
    U'H',    U'I',    U'J',    U'K',    U'L',    U'M',    U'N',    U'O',
    U'P',    U'Q',    U'R',    U'S',    U'T',    U'U',    U'V',    U'W',
    U'X',    U'Y',    U'Z',    U'Ä',    U'Ö',    U'Ñ',    U'Ü',    U'§',
    U'¿',    U'a',    U'b',    U'c',    U'd',    U'e',    U'f',    U'g',
    U'h',    U'i',    U'j',    U'k',    U'l',    U'm',    U'n',    U'o',
    U'p',    U'q',    U'r',    U's',    U't',    U'u',    U'v',    U'w',
    U'x',    U'y',    U'z',    U'ä',    U'ö',    U'ñ',    U'ü',    U'à',
};

// This slot of the basic table is no character: the septet announces that the next one is looked
// up in kGsmExtension.
constexpr uint8_t kGsmEscape = 0x1B;

// The extension table: septet after the escape, and its character.
constexpr std::pair<uint8_t, char32_t> kGsmExtension[] = {
    {0x0A, U'\f'}, {0x14, U'^'}, {0x28, U'{'}, {0x29, U'}'}, {0x2F, U'\\'},
    {0x3C, U'['},  {0x3D, U'~'}, {0x3E, U']'}, {0x40, U'|'}, {0x65, U'€'},
};

// The lead byte gives the sequence length, and the mask keeps its payload bits: 0x1F, 0x0F or 0x07
// for two, three or four bytes. "€" is E2 82 AC: 2, then 0x82, then 0x20AC. A sequence cut off by
// the end of the text yields what was gathered so far, and i then steps past the end, which stops
// the loop.
std::u32string utf8_to_code_points(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
    for (size_t k = 1; k < length && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out += code;
    i += length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t code) {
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

// An extension character takes two septets, so "€" becomes 1B 65 and counts twice in the length.
// The escape slot is skipped in the basic search, else a literal U+001B in the text would be sent
// as an escape and change the character after it.
std::vector<uint8_t> to_septets(std::string_view utf8) {
  std::vector<uint8_t> septets;
  for (char32_t code : utf8_to_code_points(utf8)) {
    bool done = false;
    for (uint8_t s = 0; s < 128 && !done; ++s)
      if (kGsmBasic[s] == code && s != kGsmEscape) septets.push_back(s), done = true;
    for (const auto& [s, c] : kGsmExtension)
      if (!done && c == code) septets.insert(septets.end(), {kGsmEscape, s}), done = true;
    // The ASCII code of "?" is also its septet, 0x3F, so no lookup is needed.
    if (!done) septets.push_back('?');
  }
  return septets;
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// White space is dropped first, so a PDU broken over lines still pairs up correctly. An odd number
// of digits gives std::nullopt, while empty input gives an empty string, which the caller has to
// check for itself.
std::optional<std::string> unhex(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (!isspace(static_cast<unsigned char>(c))) clean += c;
  if (clean.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 2) {
    char* end = nullptr;
    std::string pair = clean.substr(i, 2);
    long v = std::strtol(pair.c_str(), &end, 16);
    if (*end) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

// Address digits as semi-octets, low nibble first, "F" filling an odd count.
std::string semi_octets(std::string_view digits) {
  // "12345" becomes 21 43 F5. The input must be digits only, so callers strip a leading "+" first.
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int low = digits[i] - '0';
    int high = i + 1 < digits.size() ? digits[i + 1] - '0' : 0x0F;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

// Reverses semi_octets. The caller must supply (count + 1) / 2 bytes, as nothing is checked here;
// since count leaves out the filler, the "F" of an odd number is not read. Nibbles above 9 show as
// "?".
std::string address_digits(std::string_view bytes, int count) {
  std::string digits;
  for (int i = 0; i < count; ++i) {
    auto b = static_cast<unsigned char>(bytes[static_cast<size_t>(i / 2)]);
    int nibble = i % 2 ? b >> 4 : b & 0x0F;
    digits += static_cast<char>(nibble < 10 ? '0' + nibble : '?');
  }
  return digits;
}

// "24-05-17 12:34:56" as seven swapped semi-octets, zone +00.
std::string time_stamp(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  // Padding or cutting to twelve digits keeps the field at seven octets whatever the text holds; a
  // shorter one would shift the fields behind it. The default stamp becomes 42 50 71 21 43 65 00.
  digits.resize(12, '0');
  return semi_octets(digits + "00");
}

std::string utf16be(std::string_view utf8) {
  std::string out;
  auto unit = [&](char32_t u) {
    out += static_cast<char>(u >> 8);
    out += static_cast<char>(u & 0xFF);
  };
  for (char32_t code : utf8_to_code_points(utf8)) {
    // Code points above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper
    // ten bits give D83D and lower ten DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      unit(0xD800 + (code >> 10));
      unit(0xDC00 + (code & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

// Joins surrogate pairs again, so D83D DE00 comes back as one four-byte UTF-8 character. A single
// byte left over at the end is ignored.
std::string utf16be_to_utf8(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(bytes[i]) << 8 | static_cast<unsigned char>(bytes[i + 1]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      char32_t low =
          static_cast<unsigned char>(bytes[i + 2]) << 8 | static_cast<unsigned char>(bytes[i + 3]);
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, u);
  }
  return out;
}

constexpr char kSmscAddress[] = "491710760000";
// Type-of-address octets: bits 4 to 6 hold the type of number, 1 for international and 2 for
// national, and the low nibble names the telephone numbering plan. decode_submit_pdu tests just
// those three bits.
constexpr uint8_t kInternational = 0x91, kNational = 0xA1;

}  // namespace

// Septets are laid end to end from the lowest bit up, and full octets are taken off the bottom of
// value. "hi" is 68 69: together 0x34E8 in 14 bits, so E8 goes out and the remaining six bits
// follow as 34. The count is reported separately because seven octets can hold seven or eight
// septets.
std::string gsm7_encode(std::string_view utf8, int* septet_count) {
  std::vector<uint8_t> septets = to_septets(utf8);
  std::string packed;
  int bits = 0;
  unsigned value = 0;
  for (uint8_t s : septets) {
    value |= static_cast<unsigned>(s) << bits;
    bits += 7;
    while (bits >= 8) {
      packed += static_cast<char>(value & 0xFF);
      value >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) packed += static_cast<char>(value & 0xFF);
  if (septet_count) *septet_count = static_cast<int>(septets.size());
  return packed;
}

// septets counts from the start of packed and includes the skipped ones, so a user data header
// keeps the bit positions of the text behind it. Septet n starts at bit 7n and may span two
// octets: in E8 34, n = 1 reads 0x34E8 shifted right by 7, which is 0x69, "i".
std::string gsm7_decode(std::string_view packed, int septets, int skip_septets) {
  std::string out;
  bool escaped = false;
  for (int n = skip_septets; n < septets; ++n) {
    size_t bit = static_cast<size_t>(n) * 7;
    size_t byte = bit / 8;
    // A length field that promises more than the data holds gives a shorter text instead of a read
    // past the end.
    if (byte >= packed.size()) break;
    unsigned value = static_cast<unsigned char>(packed[byte]);
    if (byte + 1 < packed.size()) value |= static_cast<unsigned>(static_cast<unsigned char>(packed[byte + 1])) << 8;
    auto s = static_cast<uint8_t>((value >> (bit % 8)) & 0x7F);
    if (escaped) {
      escaped = false;
      // An escaped septet missing from the extension table shows as a space; an escape at the very
      // end adds nothing.
      char32_t code = U' ';
      for (const auto& [e, c] : kGsmExtension)
        if (e == s) code = c;
      append_utf8(out, code);
    } else if (s == kGsmEscape) {
      escaped = true;
    } else {
      append_utf8(out, kGsmBasic[s]);
    }
  }
  return out;
}

std::string encode_deliver_pdu(const StoredSms& sms, int* tpdu_length) {
  std::string smsc = std::string(1, static_cast<char>(kInternational)) + semi_octets(kSmscAddress);
  bool international = !sms.sender.empty() && sms.sender.front() == '+';
  std::string digits = international ? sms.sender.substr(1) : sms.sender;
  std::string tpdu;
  tpdu += '\x04';  // SMS-DELIVER, no more messages waiting
  // This length counts digits, not octets: "+491721234567" gives 12, followed by six octets. The
  // "+" is carried by the type octet alone.
  tpdu += static_cast<char>(digits.size());
  tpdu += static_cast<char>(international ? kInternational : kNational);
  tpdu += semi_octets(digits);
  // It has to be a char: appended as a string literal, a zero byte would add nothing and move the
  // later fields up.
  tpdu += '\x00';                               // protocol identifier
  tpdu += sms.ucs2 ? '\x08' : '\x00';           // data coding scheme
  tpdu += time_stamp(sms.timestamp);
  if (sms.ucs2) {
    std::string ud = utf16be(sms.text);
    // The user data length is in octets for UCS-2 but in septets for the 7-bit alphabet, where the
    // packed size would be ambiguous.
    tpdu += static_cast<char>(ud.size());
    tpdu += ud;
  } else {
    int septets = 0;
    std::string ud = gsm7_encode(sms.text, &septets);
    tpdu += static_cast<char>(septets);
    tpdu += ud;
  }
  // Taken before the SMSC part is put in front, since +CMGR reports the TPDU alone. "hi" from a
  // twelve-digit sender makes 21 octets, although the hex also covers the SMSC address and its
  // length octet.
  if (tpdu_length) *tpdu_length = static_cast<int>(tpdu.size());
  return hex(std::string(1, static_cast<char>(smsc.size())) + smsc + tpdu);
}

std::optional<SubmittedSms> decode_submit_pdu(std::string_view text) {
  std::optional<std::string> bytes = unhex(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  const std::string& b = *bytes;
  // Reads past the end give 0, so the header fields can be fetched one by one without a check
  // each; the two size checks below reject a PDU that ended too early.
  auto at = [&](size_t i) { return i < b.size() ? static_cast<uint8_t>(b[i]) : 0; };
  size_t i = 1 + at(0);  // past the SMSC address
  uint8_t first = at(i++);
  // The low two bits are the message type, and 01 in this direction is SMS-SUBMIT.
  if ((first & 0x03) != 0x01) return std::nullopt;
  int validity_format = (first >> 3) & 0x03;
  bool has_header = first & 0x40;
  ++i;  // message reference
  int digit_count = at(i++);
  uint8_t type = at(i++);
  // The digit count is rounded up to whole octets: 11 digits take 6. The check that follows must
  // come before address_digits, which indexes without one.
  size_t address_octets = static_cast<size_t>(digit_count + 1) / 2;
  if (i + address_octets > b.size()) return std::nullopt;
  SubmittedSms sms;
  sms.number = address_digits(std::string_view(b).substr(i, address_octets), digit_count);
  if ((type & 0x70) == 0x10) sms.number.insert(0, "+");
  i += address_octets;
  ++i;  // protocol identifier
  uint8_t coding = at(i++);
  // The validity period is absent for format 0, one octet for the relative format 2, and seven
  // octets for formats 1 and 3. A wrong step here would take the data length from the wrong octet.
  i += validity_format == 2 ? 1 : validity_format ? 7 : 0;
  int data_length = at(i++);
  // Also keeps substr from throwing. Ending right after the length octet is accepted and gives an
  // empty text.
  if (i > b.size()) return std::nullopt;
  std::string_view data = std::string_view(b).substr(i);
  // The first header octet is the length of the rest, so it is added to its own size.
  size_t header_octets = has_header && !data.empty() ? 1 + static_cast<uint8_t>(data[0]) : 0;
  bool ucs2 = (coding & 0xC0) == 0 && (coding & 0x0C) == 0x08;
  if (ucs2) {
    sms.text = utf16be_to_utf8(data.substr(std::min(header_octets, data.size()),
                                           static_cast<size_t>(data_length)));
  } else {
    // Text after a header starts at the next septet boundary. A header of 6 octets is 48 bits,
    // rounded up to 7 septets, so the text begins at bit 49 after one fill bit.
    int skip = static_cast<int>((header_octets * 8 + 6) / 7);
    sms.text = gsm7_decode(data, data_length, skip);
  }
  return sms;
}

// Everything here is reached under mu once a hook is in use; answer takes the lock, and the
// helpers it calls rely on that and must not take it again. Deleting leaves a gap in stored, so
// the other messages keep their indexes.
struct SmsPduModem::State {
  std::mutex mu;
  std::map<int, StoredSms> stored;
  std::vector<SubmittedSms> sent;
  std::vector<int> deleted;
  bool fail_sends = false;
  int next_reference = 1;
  std::string log_path;

  std::optional<HookReply> answer(const std::string& port, const std::string& input, bool is_pdu);
  std::string read_message(int index);
  std::string storage_status();
  std::string submit(const std::string& port, const std::string& pdu);
  void log(const std::string& line);
};

namespace {

constexpr char kOk[] = "\r\nOK\r\n";

bool starts_with(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

}  // namespace

std::string SmsPduModem::State::storage_status() {
  // The reply has one group each for the memories for reading, writing and receiving, all shown as
  // the same store. Two messages give "ME",2,255 three times.
  std::string used = std::to_string(stored.size());
  std::string one = "\"ME\"," + used + ",255";
  return "\r\n+CPMS: " + one + "," + one + "," + one + "\r\n" + kOk;
}

// +CMGR: <stat>,[<alpha>],<length> then the PDU; an empty index answers a bare OK as Quectel
// modules do.
std::string SmsPduModem::State::read_message(int index) {
  auto it = stored.find(index);
  // Reading does not change the entry: the status stays 0 and the same index can be read again
  // until AT+CMGD removes it.
  if (it == stored.end()) return kOk;
  int length = 0;
  std::string pdu = encode_deliver_pdu(it->second, &length);
  return "\r\n+CMGR: 0,," + std::to_string(length) + "\r\n" + pdu + "\r\n" + kOk;
}

std::string SmsPduModem::State::submit(const std::string& port, const std::string& pdu) {
  std::optional<SubmittedSms> sms = decode_submit_pdu(pdu);
  // An undecodable PDU and a switched-on send failure get the same answer. Neither enters sent nor
  // uses up a message reference.
  if (!sms || fail_sends) {
    log(port + " SMS refused");
    return "\r\n+CMS ERROR: 500\r\n";
  }
  log(port + " SMS to " + sms->number + ": " + sms->text);
  sent.push_back(*sms);
  return "\r\n+CMGS: " + std::to_string(next_reference++) + "\r\n" + kOk;
}

// Same shape as the engine's own lines: "<UTC time with µs> <port> <text>".
void SmsPduModem::State::log(const std::string& line) {
  if (log_path.empty()) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(stamp + n, sizeof stamp - n, ".%06lldZ ", us % 1000000);
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The line goes out in a single write on an O_APPEND descriptor, so it lands whole at the end of
  // a log that others append to as well. A log that cannot be opened is skipped and the command is
  // still answered.
  std::string text = stamp + line + "\n";
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

std::optional<HookReply> SmsPduModem::State::answer(const std::string& port,
                                                    const std::string& input, bool is_pdu) {
  std::lock_guard<std::mutex> guard(mu);
  // Has to be tested first: this input is the raw text collected after the prompt, not a command.
  if (is_pdu) return HookReply{submit(port, input)};
  if (input == "AT+CMGF=0" || input == "AT+CMEE=1;+CREG=2") return HookReply{kOk};
  if (input == "AT+CPMS?") return HookReply{storage_status()};
  // The prefix is 8 characters long, so the number starts at offset 8. Text without a number
  // parses as 0, an index that is never filled because storing starts at 1.
  if (starts_with(input, "AT+CMGR=")) return HookReply{read_message(std::atoi(input.c_str() + 8))};
  if (starts_with(input, "AT+CMGD=")) {
    int index = std::atoi(input.c_str() + 8);
    // An empty index is answered OK too, but deleted records real removals only.
    if (stored.erase(index)) deleted.push_back(index);
    return HookReply{kOk};
  }
  // The length given with the command is not looked at. The true flag makes the port collect the
  // PDU and call the hook again with is_pdu set.
  if (starts_with(input, "AT+CMGS=")) return HookReply{"\r\n> ", true};
  return std::nullopt;
}

SmsPduModem::SmsPduModem(std::vector<StoredSms> stored, std::string log_path)
    : state_(std::make_shared<State>()) {
  int index = 1;
  for (StoredSms& sms : stored) state_->stored[index++] = std::move(sms);
  state_->log_path = std::move(log_path);
}

CommandHook SmsPduModem::hook() const {
  // Captures the state and not this. Hooks taken from one object share its messages, so one
  // deleted through one modem is gone for the others.
  std::shared_ptr<State> state = state_;
  return [state](const std::string& port, const std::string& input, bool is_pdu) {
    return state->answer(port, input, is_pdu);
  };
}

// Returns a copy made under the lock, which stays stable while further messages come in.
std::vector<SubmittedSms> SmsPduModem::sent() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->sent;
}

std::vector<int> SmsPduModem::deleted() const {
  std::lock_guard<std::mutex> guard(state_->mu);
  return state_->deleted;
}

void SmsPduModem::set_send_failure(bool fail) {
  // Works on the next PDU handed in; the "> " prompt still appears, and the refusal comes after
  // the PDU.
  std::lock_guard<std::mutex> guard(state_->mu);
  state_->fail_sends = fail;
}

}  // namespace tarn_sim
