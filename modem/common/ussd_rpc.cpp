/*
 * Runs one USSD exchange per request and keeps whether a menu session is open between requests, as
 * a marker file named after the bus. A send checks the code before the modem is touched, finds the
 * AT device, encodes the code in the modem's character set and decodes the answer with that same
 * set. The status in the answer then decides whether the marker stays for the next request.
 */
#include "modem/common/ussd_rpc.h"

#include <unistd.h>

#include <string>

#include "at/reply.h"
#include "modem/common/exchange.h"
#include "modem/common/ussd.h"
#include "modem/lookup.h"
#include "modem/rpc_body.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/root.h"
#include "sms/message.h"

namespace {

constexpr int kDefaultTimeout = 30;  // seconds
constexpr int kMaxTimeout = 60;
constexpr int kReplySize = 2048;  // 182 UCS-2 characters are 728 hex digits
constexpr int kShortReply = 256;
constexpr char kSessionDir[] = "/var/run/tarn_modem/ussd/";

// A marker per bus while the network waits for a menu answer.
std::string session_marker(const std::string& bus) { return joined({kSessionDir, bus}); }

// The bus becomes the last part of the marker path, so one that is not a plain file name is
// ignored. The result of unlink is dropped: closing a session without a marker does nothing.
void set_session(const std::string& bus, bool open) {
  if (!bus_is_name(bus)) return;
  std::string marker = session_marker(bus);
  if (open) {
    make_parent_dirs(marker);
    write_file(marker, "1\n");
  } else {
    ::unlink(root_path(marker).c_str());
  }
}

bool session_open(const std::string& bus) {
  return bus_is_name(bus) && path_exists(session_marker(bus));
}

bool cancel_session(Desc desc, const std::string& device) {
  std::string reply;
  return at_exchange_ok(desc, device, "AT+CUSD=2", reply, kShortReply);
}

// The limit is applied in 64 bits before narrowing, so a huge value cannot wrap: 0 gives 30, 45
// stays, 90 becomes 60.
int timeout_seconds(json_t* args) {
  int64_t timeout = rpc_arg_int(args, "timeout");
  if (timeout <= 0) return kDefaultTimeout;
  return timeout > kMaxTimeout ? kMaxTimeout : static_cast<int>(timeout);
}

UssdCharset modem_charset(Desc desc, const std::string& device) {
  std::string reply;
  if (!at_exchange_ok(desc, device, "AT+CSCS?", reply, kShortReply)) return UssdCharset::Gsm;
  return parse_cscs_read(reply);
}

void set_reply_keys(const UssdReply& line, UssdCharset charset, json_t* result) {
  json_object_set_new(result, "status", json_integer(line.status));
  std::optional<std::string> text = decode_ussd_text(line.text, line.dcs, charset);
  // A text in a form its coding does not call for is shown as it came, made valid UTF-8.
  if (!text) text = utf8_or_replacement(line.text);
  set_json_string(result, "text", *text);
  if (line.dcs >= 0) json_object_set_new(result, "dcs", json_integer(line.dcs));
}

int exchange_ussd(const std::string& bus, Desc desc, const std::string& code, int timeout,
                  json_t* result) {
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  // With a session open, "1" goes on as its answer while "*100#" ends it first. The marker goes
  // even if the modem refuses the cancel.
  if (session_open(bus) && !ussd_is_menu_answer(code)) {
    cancel_session(desc, device);
    set_session(bus, false);
  }
  UssdCharset charset = modem_charset(desc, device);
  // Under UCS2 the code "*1" is written as 002A0031.
  std::string command = joined({"AT+CUSD=1,\"", encode_ussd_code(code, charset), "\",15"});
  std::string reply;
  int rc = desc.send_command_await(device, command, "+CUSD:", timeout * 1000, reply, kReplySize);
  // A -3 without OK in the reply falls through to -1 below, and nothing is cancelled.
  if (rc == -3 && is_ok(reply)) {
    // The network never answered: end the request so that a late answer cannot open a
    // session nobody knows of.
    cancel_session(desc, device);
    set_session(bus, false);
    return -3;
  }
  if (rc == -4) return -2;  // the channel cannot wait for a line after the reply
  if (rc != 0) return -1;
  auto line = parse_cusd(reply);
  if (!line) return -1;
  // Any status but 1 also removes a marker left by an earlier menu; the error returns just above
  // leave it as it was.
  set_session(bus, line->status == 1);
  set_reply_keys(*line, charset, result);
  return 0;
}

}  // namespace

TARN_RPC int send_ussd(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, [](json_t* args, json_t* result, Bus bus, Desc desc) {
    const char* code = rpc_arg_string(args, "code");
    if (!code || !ussd_code_is_valid(code)) {
      rpc_set_err(result, -1);
      rpc_set_err_msg(result, "invalid code");
      return;
    }
    if (!desc.send_command_await) return rpc_set_err(result, -2);
    int rc = exchange_ussd(bus, desc, code, timeout_seconds(args), result);
    if (rc != 0) rpc_set_err(result, rc);
  });
}

TARN_RPC int cancel_ussd(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, [](json_t*, json_t* result, Bus bus, Desc desc) {
    std::string device;
    // The marker outlives a failed cancel, so the next code that is not a menu answer tries again
    // to end the session.
    if (find_at_device(bus, desc, device) != 0 || !cancel_session(desc, device))
      return rpc_set_err(result, -1);
    set_session(bus, false);
  });
}
