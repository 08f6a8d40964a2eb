#pragma once
// Message files of the smstools3 spool: pure functions over their text.
//
// A file is header lines "Name: value", one empty line, then the body:
//   From: 491721234567
//   From_TOA: 91 international, ISDN/telephone
//   Sent: 24-05-17 12:34:56
//   Alphabet: UCS2
//   Length: 5
//
//   <body bytes>
#include <cstddef>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The body buffer of a message: at most kSmsBodyMax bytes of body are read.
inline constexpr size_t kSmsBodyBuffer = 2048;
inline constexpr size_t kSmsBodyMax = kSmsBodyBuffer - 1;

enum class SmsAlphabet { Utf8, Ucs2, Iso };

// The header values a message's JSON object carries.
enum class SmsKey { PhoneNumber, Date, Type };

struct SmsHeader {
  std::optional<std::string> phone_number;  // "From: " or "To: "
  std::optional<std::string> date;          // "Sent: "
  std::optional<int> type;                  // "From_TOA: ": 0 international, 1 national, 2 other
  SmsAlphabet alphabet = SmsAlphabet::Utf8;
  int length = 0;                           // "Length: ", characters
  // The keys above in the order their lines first appeared (smsd: From, From_TOA, Sent), each
  // once: room for all three, no allocation.
  struct KeyOrder {
    std::array<SmsKey, 3> keys{};
    size_t size = 0;
    const SmsKey* begin() const { return keys.data(); }
    const SmsKey* end() const { return keys.data() + size; }
  } order;
};

// One header line, its line end already removed. The first rule whose name occurs anywhere in
// the line decides; the value is taken at a fixed offset from the line start. Lines no rule
// knows are passed over.
void apply_sms_header_line(std::string_view line, SmsHeader& header);

// The body as UTF-8. UCS-2 bodies (the message's UTF-16BE bytes) are converted from their
// first 3 x Length bytes; ISO bodies (smsd's ISO-8859-15 for 7-bit messages) byte by byte. The
// body ends at its first NUL, as a C buffer would; anything still not valid UTF-8 is replaced.
std::string decode_sms_body(std::string_view raw, const SmsHeader& header);

// Every byte that does not start a valid UTF-8 sequence becomes U+FFFD, so JSON accepts it.
std::string utf8_or_replacement(std::string_view text);

// The outgoing file smsd picks up: "To: <number>\n" (and "To_TOA: National\n" unless the number
// starts with "+") when there is a number, then "Alphabet: UTF-8\n\n" and the body as given.
// std::nullopt when the number holds a control character (it would start a header line of its
// own) or the text would not fit the 2048-byte buffer.
std::optional<std::string> compose_outgoing_sms(std::string_view phone, std::string_view body);
