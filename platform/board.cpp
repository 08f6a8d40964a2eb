#include "platform/board.h"

#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uci.h"
#include "platform/ubus.h"

namespace {

constexpr size_t kLayoutSize = 16;
constexpr char kHwInfoDir[] = "/proc/tarn-hw-info";
constexpr char kSimFile[] = "/proc/tarn-hw-info/sim";
constexpr char kBuiltinModemFile[] = "/proc/tarn-hw-info/build-in-modem";
constexpr char kUsbPortFile[] = "/proc/tarn-hw-info/usb-port";
constexpr char kCountryFile[] = "/proc/tarn-hw-info/country";
constexpr char kUsbPowerScript[] = "/usr/sbin/tarn-usb-power";
constexpr char kRandomDevice[] = "/dev/urandom";
// Written by the package's hotplug script: the USB ports a modem was seen in since boot.
constexpr char kSeenUsbPorts[] = "/tmp/tarn-modem/usb-ports";
constexpr char kBoardSection[] = "tarnmodem.board.";
constexpr char kDefaultSim[] = "single";
// Long enough for the device to be gone from the bus before it is let back in.
constexpr std::chrono::milliseconds kDeauthorizedPause{2000};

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

// The vendor board publishes its facts under /proc/tarn-hw-info, where a file's mere existence
// can be a fact (a built-in modem). A stock router has no such directory: the "board" section
// of the package's configuration stands in, with defaults that fit such a router.
bool vendor_board() { return path_exists(kHwInfoDir); }

// The option cut to size-1; -1 when it is unset or empty.
int board_option(const char* option, std::string& out, size_t size) {
  out.clear();
  TuciHandle uci = tuci_init();
  if (!uci) return -1;
  std::string path = kBoardSection;
  tuci_get(uci.get(), path.append(option), out, size);
  return out.empty() ? -1 : 0;
}

int board_fact(const char* file, const char* option, std::string& out, size_t size) {
  if (vendor_board()) return read_file_oneline(file, out, size);
  return board_option(option, out, size);
}

int write_authorized(const std::string& path, const char* value) {
  return write_file(path, value) == 0 ? 0 : -1;
}

// Without the board's power switch the device is logically unplugged and plugged back: the
// kernel unbinds its drivers on "0" and enumerates it afresh on "1".
int reauthorize_usb_device(std::string_view bus) {
  if (!is_file_name(bus)) return -1;
  std::string path = "/sys/bus/usb/devices/";
  path.append(bus).append("/authorized");
  if (!path_exists(path) || write_authorized(path, "0") != 0) return -1;
  pause_for(kDeauthorizedPause);
  return write_authorized(path, "1");
}

}  // namespace

int get_device_sim(std::string& out, size_t size) {
  if (vendor_board()) return read_file_oneline(kSimFile, out, size);
  if (board_option("sim", out, size) != 0) out = cut_to_buffer(kDefaultSim, size);
  return 0;
}

bool dual_sim_board() {
  std::string layout;
  return get_device_sim(layout, kLayoutSize) == 0 && layout == "dual";
}

int get_device_buildin_modem_port(std::string& out, size_t size) {
  return board_fact(kBuiltinModemFile, "builtin", out, size);
}

int get_device_usb_port(std::string& out, size_t size) {
  if (vendor_board()) return read_file_oneline(kUsbPortFile, out, size);
  if (board_option("usb_port", out, size) == 0) return 0;
  return read_file_oneline(kSeenUsbPorts, out, size) == 0 && !out.empty() ? 0 : -1;
}

int read_tarn_country_code(std::string& out, size_t size) {
  return board_fact(kCountryFile, "country", out, size);
}

int platform_downup_usb_power(std::string_view bus, int flag) {
  if (!path_exists(kUsbPowerScript)) return reauthorize_usb_device(bus);
  std::string ignored;
  char flag_text[12];  // snprintf, not std::to_string, which is inlined whole
  std::snprintf(flag_text, sizeof flag_text, "%d", flag);
  return run_argv_capture({kUsbPowerScript, bus, flag_text}, ignored, 1,
                          kUsbPowerTimeoutMs) == 0 ? 0 : -1;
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
