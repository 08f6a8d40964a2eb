#pragma once
// tarn-sms-manager: the SMS manager service that smsd's modem sections connect to ("device =
// @127.0.0.1:<port>", the port announced in /tmp/sms_manager_port). It bridges the AT dialogue
// of one gateway connection to the AT port of the SMS modem, every command as one exchange of
// the AT channel, so that tarn_modem's own exchanges on that port interleave with it whole
// (docs/openwrt.md, "SMS manager").
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "at/serial.h"
#include "platform/api.h"

namespace sms_manager {

// A command line or a PDU from the gateway is at most this long; a longer one is refused.
constexpr size_t kLineRoom = 512;

// The modem the manager serves: the first one smsd is configured for. The others are logged
// as not served (once per change). std::nullopt when there is none with a serial AT port.
struct ServedModem {
  std::string bus;
  std::string device;
};
std::optional<ServedModem> served_modem();

// One gateway connection's dialogue, fed with the bytes the gateway sends; every answer goes
// to `answer`. Commands end at CR or LF. "AT+CMGS=<n>" keeps the port open and locked from the
// "> " prompt until the PDU's Ctrl-Z (or ESC) and the final result.
class GatewayDialogue {
 public:
  using Answer = void (*)(void* context, std::string_view text);
  GatewayDialogue(Answer answer, void* context) : answer_(answer), context_(context) {}
  ~GatewayDialogue();  // a PDU still awaited is cancelled at the modem (ESC)
  GatewayDialogue(const GatewayDialogue&) = delete;
  GatewayDialogue& operator=(const GatewayDialogue&) = delete;

  void feed(std::string_view bytes);
  // The port stays locked while a PDU is awaited: the caller cancels one that does not come.
  bool awaiting_pdu() const { return static_cast<bool>(pending_); }
  void cancel_pdu();

 private:
  void on_line_byte(char c);
  void on_pdu_byte(char c);
  void run_command(const std::string& command);
  void start_submit(const std::string& command, const std::string& device);
  void submit_pdu();
  // Sends the PDU's end (or ESC) on the held port and lets the port go; the module's reply.
  std::string finish_pdu(std::string_view bytes, int patience);
  void say_outcome(const std::string& reply);  // the reply, or ERROR when there is none
  void say(std::string_view text) { answer_(context_, text); }

  Answer answer_;
  void* context_;
  // Input past kLineRoom is dropped to its end (CR/LF, or Ctrl-Z/ESC for a PDU) and answered
  // with ERROR there.
  enum class State { Line, DropLine, DropPdu };
  State state_ = State::Line;
  std::string input_;                        // the line or PDU being read
  std::unique_ptr<SerialDialogue> pending_;  // port held between prompt and PDU
};

}  // namespace sms_manager

// The daemon: tarn-sms-manager [-p <port>]. Listens on 127.0.0.1 (the port given, else the one
// already announced, else any free one), writes the port to /tmp/sms_manager_port, prints
// "ready" and serves one gateway at a time until SIGTERM.
TARN_CORE_API int tarn_sms_manager_main(int argc, char** argv);
