#include "platform/board.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/ubus.h"

namespace {

constexpr size_t kLayoutSize = 16;
constexpr char kSimFile[] = "/proc/tarn-hw-info/sim";
constexpr char kBuiltinModemFile[] = "/proc/tarn-hw-info/build-in-modem";
constexpr char kUsbPortFile[] = "/proc/tarn-hw-info/usb-port";
constexpr char kCountryFile[] = "/proc/tarn-hw-info/country";
constexpr char kUsbPowerScript[] = "/usr/sbin/tarn-usb-power";
constexpr char kRandomDevice[] = "/dev/urandom";

// A power cycle is a few seconds of the board script; a hung script must not hold the caller.
constexpr int kUsbPowerTimeoutMs = 30000;

constexpr char kIdentifierChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

// The sandbox may hold a plain file here to make identifiers predictable; without one the
// kernel's generator stands in.
bool random_bytes(std::string& bytes, size_t n) {
  if (read_file(kRandomDevice, bytes, n) == static_cast<int>(n)) return true;
  bytes.assign(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

int get_device_sim(std::string& out, size_t size) { return read_file_oneline(kSimFile, out, size); }

bool dual_sim_board() {
  std::string layout;
  return get_device_sim(layout, kLayoutSize) == 0 && layout == "dual";
}

int get_device_buildin_modem_port(std::string& out, size_t size) {
  return read_file_oneline(kBuiltinModemFile, out, size);
}

int get_device_usb_port(std::string& out, size_t size) {
  return read_file_oneline(kUsbPortFile, out, size);
}

int read_tarn_country_code(std::string& out, size_t size) {
  return read_file_oneline(kCountryFile, out, size);
}

int platform_downup_usb_power(std::string_view bus, int flag) {
  std::string ignored;
  std::vector<std::string> argv = {kUsbPowerScript, std::string(bus), std::to_string(flag)};
  return run_argv_capture(argv, ignored, 1, kUsbPowerTimeoutMs) == 0 ? 0 : -1;
}

int platform_network_reload() {
  std::string ignored;
  return ubus_client_call("network", "reload", nullptr, 1000, ignored) == 0 ? 0 : -1;
}

int random_get(std::string& out, int n) {
  out.clear();
  if (n < 0) return -1;
  std::string bytes;
  if (!random_bytes(bytes, static_cast<size_t>(n))) return -1;
  constexpr size_t kChoices = sizeof kIdentifierChars - 1;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) out += kIdentifierChars[b % kChoices];
  return 0;
}

std::string str_to_lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}
