#pragma once
// The SMS side of a simulated module in PDU mode (AT+CMGF=0), as smsd drives it over the SMS
// manager's TCP port: stored messages for AT+CPMS?, AT+CMGR and AT+CMGD, and AT+CMGS with its
// "> " prompt, the PDU in hex ended by Ctrl-Z, and "+CMGS: <mr>".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/sim.h"

namespace tarn_sim {

// A received message waiting in the module's memory.
struct StoredSms {
  std::string sender;  // "+491721234567" (international) or "01721234567" (national)
  std::string text;    // UTF-8
  bool ucs2 = false;   // UCS-2 (UTF-16BE) instead of the GSM 7-bit default alphabet
  std::string timestamp = "24-05-17 12:34:56";  // service centre time stamp, zone +00
};

// A message the module was asked to send.
struct SubmittedSms {
  std::string number;  // "+" first when the type of number is international
  std::string text;    // UTF-8
};

// SMS-DELIVER as "+CMGR" shows it: hex of SMSC address and TPDU; tpdu_length gets the octets
// after the SMSC address. Characters outside the GSM alphabet are sent as "?" in 7-bit.
std::string encode_deliver_pdu(const StoredSms& sms, int* tpdu_length = nullptr);
// An SMS-SUBMIT in hex (with its SMSC length octet, as AT+CMGS gets it); std::nullopt when it
// is not one.
std::optional<SubmittedSms> decode_submit_pdu(std::string_view hex);

// GSM 03.38 default alphabet and its extension table, packed into septets.
std::string gsm7_encode(std::string_view utf8, int* septets);
std::string gsm7_decode(std::string_view packed, int septets, int skip_septets = 0);

class SmsPduModem {
 public:
  // Messages are stored at indexes 1, 2, ... in the given order. log_path: a line per sent
  // message ("<port> SMS to <number>: <text>") is appended there ("" for none).
  explicit SmsPduModem(std::vector<StoredSms> stored, std::string log_path = "");

  // For SimModem::set_hook; it shares this object's state, so it may outlive the object.
  CommandHook hook() const;

  std::vector<SubmittedSms> sent() const;
  std::vector<int> deleted() const;  // indexes in the order AT+CMGD removed them
  // From now on AT+CMGS answers "+CMS ERROR: 500" (true) or sends (false).
  void set_send_failure(bool fail);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarn_sim
