/*
 * Sends one AT command to a PCIe or built-in modem, either as a JSON request to the "AT" ubus
 * service or as an exchange on the mhi tty. Marker files under /proc/tarn-hw-info, looked up on
 * every call, decide the route. The service route builds a request, calls and unpacks the "data"
 * string; the tty route opens, sets up and locks the port, then leaves the dialogue to
 * at_channel::exchange with read_some as its reader.
 */
#include "at/pcie.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "at/channel.h"
#include "at/serial.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/root.h"
#include "platform/ubus.h"

namespace {

constexpr size_t kTtyCommandRoom = 249;  // 252-byte buffer: command, CR LF, NUL
// A silent port must not hold the exchange: each read waits this long for a first byte.
constexpr int kFirstByteMs = 100;
constexpr useconds_t kSettleUs = 10000;  // between the pieces of a reply
constexpr int kServiceTimeoutMs = 6000;
constexpr int kSpTimeoutMs = 180000;

// Null when the command is not valid UTF-8 and so cannot travel as a JSON string.
JsonPtr at_request(const std::string& command, bool sp) {
  JsonPtr request(json_object());
  // json_stringn gives null for bytes that are not UTF-8, and json_object_set_new then reports an
  // error, so this one check covers both.
  if (json_object_set_new(request.get(), "cmd", json_stringn(command.data(), command.size())))
    return nullptr;
  if (sp) json_object_set_new(request.get(), "sp", json_string("sp"));
  return request;
}

// "AT" "get_result" answers {"data": "<the modem's reply>"}; anything else is a failure and
// leaves reply as it was.
int call_at_service(const json_t* request, int timeout_ms, std::string& reply, int size) {
  if (!request) return -1;
  JsonText text(json_dumps(request, 0));
  if (!text) return -1;
  std::optional<std::string> answer;
  if (tarn_ubus_par_call("AT", "get_result", text.get(), timeout_ms, answer) != 0 || !answer)
    return -1;
  // Bad JSON gives a null root, which json_object_get and json_is_string accept, so the test below
  // also catches a missing or non-string "data". data is borrowed from root, which must outlive
  // the copy.
  JsonPtr root(json_loadb(answer->data(), answer->size(), 0, nullptr));
  const json_t* data = json_object_get(root.get(), "data");
  if (!json_is_string(data)) return -1;
  size_t length = std::min(json_string_length(data), at_channel::reply_room(size));
  reply.assign(json_string_value(data), length);
  return 0;
}

bool set_up_mhi_tty(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return false;
  termios tio{};
  if (tcgetattr(fd, &tio) == -1) return false;
  tio.c_cflag |= CS8;
  cfsetospeed(&tio, B115200);
  cfsetispeed(&tio, B115200);
  tio.c_lflag = 0;
  // Without output processing CR LF goes out unchanged; without input mapping CR arrives as CR,
  // which get_at_field needs to close the last field.
  tio.c_oflag = 0;
  tio.c_iflag = IGNBRK;
  tio.c_cc[VTIME] = 5;
  tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB | PARODD | CSTOPB);
  tio.c_cflag |= CLOCAL | CREAD;
  return tcsetattr(fd, TCSANOW, &tio) == 0;
}

// Once the command is out, one read of what has arrived, or 0 when nothing came within
// kFirstByteMs.
int read_some(int fd, char* buffer, size_t length) {
  tcdrain(fd);
  pollfd ready{fd, POLLIN, 0};
  // A poll that fails counts as an empty read too, just like a timeout.
  if (poll(&ready, 1, kFirstByteMs) != 1) return 0;
  return MyuartRxExpires(fd, static_cast<int>(length), buffer, kFirstByteMs);
}

int mhi_exchange(const std::string& device, const std::string& command, at_channel::ReadPlan plan,
                 std::string& reply, int size, bool* awaited) {
  // The command is laid out before the port is opened, so one that is too long touches no device:
  // 249 + 3 fills the 252 bytes, 250 is refused.
  char line[kTtyCommandRoom + 3];
  int length = at_channel::command_line(command, line, sizeof line);
  if (length < 0) return -1;
  UniqueFd fd(::open(root_path(device).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd || !set_up_mhi_tty(fd.get())) return -1;
  if (!at_channel::lock_port(fd.get())) return -2;
  plan.room = at_channel::reply_room(size);
  // Each empty read lasts about 100 ms, so 300 of them allow some 30 s of silence in all, and the
  // operator scan's 360 some 36 s.
  plan.patience = at_channel::patience(command, 300);
  plan.settle_us = kSettleUs;
  size_t total = at_channel::exchange(fd.get(), device, command,
                                      std::string_view(line, static_cast<size_t>(length)),
                                      read_some, plan, reply, awaited);
  // Any kept answer is a success here, "ERROR" included; the caller judges the text.
  return total > 0 ? 0 : -1;
}

}  // namespace

int pcie_send_command(const std::string& device, const std::string& command, std::string& reply,
                      int size) {
  if (path_exists("/proc/tarn-hw-info/pcie-bus"))
    return call_at_service(at_request(command, false).get(), kServiceTimeoutMs, reply, size);
  // Cleared on the tty route alone, since the service route leaves reply untouched on failure.
  reply.clear();
  return mhi_exchange(device, command, {}, reply, size, nullptr);
}

int pcie_send_command_await(const std::string& device, const std::string& command,
                            std::string_view await_prefix, int wait_ms, std::string& reply,
                            int size) {
  if (path_exists("/proc/tarn-hw-info/pcie-bus")) return -4;
  reply.clear();
  return at_channel::exchange_awaiting(mhi_exchange, device, command, await_prefix, wait_ms, reply,
                                      size);
}

int send_AT(const std::string& /*device*/, const std::string& command, std::string& reply,
            int size, const std::string& mode) {
  if (!path_exists("/proc/tarn-hw-info/build-in-modem")) return -1;
  if (!mode.empty() && mode != "sp") return -1;
  bool sp = mode == "sp";
  // The temporary request lives until the call returns, so the raw pointer stays valid.
  return call_at_service(at_request(command, sp).get(), sp ? kSpTimeoutMs : kServiceTimeoutMs,
                         reply, size);
}
