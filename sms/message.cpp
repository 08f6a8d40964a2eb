/*
 * Converts between the text of spooled message files and the values callers work with. When
 * reading, header lines go one at a time into an SmsHeader, and the body is decoded after them,
 * because the alphabet and length they set choose the conversion. Each alphabet's path ends in
 * utf8_or_replacement. When sending, headers and body are built as one string or refused. No state
 * is kept between calls.
 */
#include "sms/message.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "at/reply.h"
#include "modem/common/parsers.h"
#include "platform/text.h"

namespace {

constexpr char kIsoCharset[] = "ISO-8859-15";
constexpr size_t kOutgoingBuffer = 2048;

// Callers pass the length of the name they found in the line, so the offset never exceeds its size
// and substr cannot throw.
void set_value_after(std::optional<std::string>& value, std::string_view line, size_t offset) {
  value.emplace(line.substr(offset));
}

constexpr uint32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at the start of text (no overlongs, no surrogates, at
// most U+10FFFF), or 0.
size_t utf8_sequence_length(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length;
  uint32_t code;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
  else return 0;
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Two-byte overlongs need no test here, as leads C0 and C1 were refused above. E0 80 80 gives
  // code 0 and is caught.
  bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return overlong || surrogate || code > 0x10FFFF ? 0 : length;
}

std::string c_string(std::string_view text) {
  return std::string(text.substr(0, text.find('\0')));
}

// Input length and output room of a UCS-2 body: 3 x Length, within the 2048-byte buffers.
size_t ucs2_room(int length) {
  // Length 5 gives 15 bytes; 683 would give 2049 and is capped at 2047; zero or negative lengths
  // yield an empty body.
  return length > 0 ? std::min(static_cast<size_t>(length) * 3, kSmsBodyMax) : 0;
}

// As from a zeroed buffer: NUL-padded where the body is shorter, ending at the first NUL
// character.
std::string ucs2_input(std::string_view raw, int length) {
  size_t want = ucs2_room(length);
  std::string input(raw.substr(0, want));
  input.resize(want, '\0');
  // Steps by whole pairs, since the zero byte in 00 41 is half of a letter. Ten body bytes with
  // Length 5 are padded to 15, then cut back to 10.
  for (size_t i = 0; i + 1 < input.size(); i += 2) {
    if (input[i] == '\0' && input[i + 1] == '\0') {
      input.resize(i);
      break;
    }
  }
  return input;
}

std::string decode_ucs2(std::string_view raw, int length) {
  std::string input = ucs2_input(raw, length);
  size_t room = ucs2_room(length);
  std::string text;
  if (charset_convert(kUcs2Charset, "UTF-8", input, text, room) < 0) {
    // Cut pairs, stray surrogates or text past the room: keep what can be read.
    text = utf16be_to_utf8_lossy(input);
    text.resize(utf8_prefix(text, room).size());
  }
  return text;
}

std::string decode_iso(std::string_view raw) {
  std::string body = c_string(raw);
  std::string text;
  // One ISO-8859-15 byte needs at most three in UTF-8 (the euro sign does), hence the room.
  if (charset_convert(kIsoCharset, "UTF-8", body, text, body.size() * 3) < 0) return body;
  return text;
}

void note_key(SmsHeader& header, SmsKey key) {
  SmsHeader::KeyOrder& order = header.order;
  // A repeated header line replaces the value but keeps the key's first position; skipping
  // duplicates also keeps the three-slot array from overflowing.
  if (std::find(order.begin(), order.end(), key) == order.end()) order.keys[order.size++] = key;
}

}  // namespace

void apply_sms_header_line(std::string_view line, SmsHeader& header) {
  if (contains(line, "From: ")) {
    set_value_after(header.phone_number, line, 6);
    note_key(header, SmsKey::PhoneNumber);
  } else if (contains(line, "To: ")) {
    set_value_after(header.phone_number, line, 4);
    note_key(header, SmsKey::PhoneNumber);
  } else if (contains(line, "Sent: ")) {
    set_value_after(header.date, line, 6);
    note_key(header, SmsKey::Date);
  } else if (contains(line, "From_TOA: ")) {
    // "international" contains "national", so it must be tested first.
    header.type = contains(line, "international") ? 0 : contains(line, "national") ? 1 : 2;
    note_key(header, SmsKey::Type);
  } else if (contains(line, "Alphabet: ")) {
    if (contains(line, "UCS2")) header.alphabet = SmsAlphabet::Ucs2;
    else if (contains(line, "ISO")) header.alphabet = SmsAlphabet::Iso;
  } else if (contains(line, "Length: ")) {
    std::string text(line);
    // Matches only at the line start; otherwise, or without a number, the earlier length stays.
    std::sscanf(text.c_str(), "Length: %d", &header.length);
  }
}

std::string decode_sms_body(std::string_view raw, const SmsHeader& header) {
  raw = raw.substr(0, kSmsBodyMax);
  switch (header.alphabet) {
    case SmsAlphabet::Ucs2:
      return utf8_or_replacement(decode_ucs2(raw, header.length));
    case SmsAlphabet::Iso:
      return utf8_or_replacement(decode_iso(raw));
    case SmsAlphabet::Utf8:
      return utf8_or_replacement(c_string(raw));
  }
  return {};
}

std::string utf8_or_replacement(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = utf8_sequence_length(text);
    if (length == 0) {
      append_utf8(out, kReplacement);
      // Advances a single byte, so a cut E2 82 becomes two replacement characters.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, length));
      text.remove_prefix(length);
    }
  }
  return out;
}

std::optional<std::string> compose_outgoing_sms(std::string_view phone, std::string_view body) {
  // Unsigned, so that bytes from 0x80 up are not negative and mistaken for control characters.
  for (unsigned char c : phone)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  std::string text;
  if (!phone.empty()) {
    text.append("To: ").append(phone).append("\n");
    if (phone.front() != '+') text.append("To_TOA: National\n");
  }
  text.append("Alphabet: UTF-8\n\n").append(body);
  // At most 2047 bytes pass; without a number the header takes 17, leaving 2030 for the body.
  if (text.size() >= kOutgoingBuffer) return std::nullopt;
  return text;
}
