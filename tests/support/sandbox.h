#pragma once
// Test fixtures: a throw-away router root with the modem simulator and logging fakes.
//
// A Sandbox builds a fresh root (tools/make-sandbox) in a unique directory under TMPDIR, points
// TARN_MODEM_ROOT at it and puts <root>/bin first on PATH for the life of the object; the
// destructor stops the simulators, restores both variables and removes the tree. Paths taken by
// the methods are router paths ("/etc/config/network") unless named otherwise.
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "tools/sim/sim.h"

namespace tarn_test {

struct SandboxOptions {
  SandboxOptions(std::vector<std::string> modem_names = {}) : modems(std::move(modem_names)) {}
  // Modems created by make-sandbox: "ec25" (USB 1-1.2), "rm520n-pcie" (0000:01:00.0),
  // "e3276" (USB 1-1.3), "unknown" (USB 1-1.4). Empty: no modem.
  std::vector<std::string> modems;
  std::string sim = "single";          // /proc/tarn-hw-info/sim
  std::string build_in_modem;          // /proc/tarn-hw-info/build-in-modem; written only when set
  std::string usb_port = "1-1.2";      // /proc/tarn-hw-info/usb-port
  std::string country = "DE";          // /proc/tarn-hw-info/country
  std::string pcie_bus;                // /proc/tarn-hw-info/pcie-bus; written only when set
};

struct RunResult {
  int status = -1;  // exit status; 128+N when killed by signal N; -1 when it could not start
  std::string out;
  std::string err;
};

// One USB interface of a modem's node tree: interface number and the device directory it
// holds ("ttyUSB2", "cdc-wdm0", "ttyACM0"; "" for none).
struct UsbInterface {
  int number;
  std::string device;
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});
  explicit Sandbox(std::initializer_list<std::string> modems)
      : Sandbox(SandboxOptions(std::vector<std::string>(modems))) {}
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view router_path) const;  // file system path under the root

  void write(std::string_view router_path, std::string_view content);  // parents created
  std::string read(std::string_view router_path) const;                // "" when missing
  bool exists(std::string_view router_path) const;
  void remove(std::string_view router_path);                            // file or tree

  // /tmp/usbnode/<bus>/node with idVendor/idProduct ("2c7c", "0125") and the interfaces.
  void add_usb_modem(const std::string& bus, const std::string& vid, const std::string& pid,
                     const std::vector<UsbInterface>& interfaces);
  // /sys/bus/pci/devices/<addr>/ with vendor/device ("0x17cb", "0x0308") and the mhi nodes.
  void add_pci_modem(const std::string& addr, const std::string& vid, const std::string& pid);
  void remove_modem(const std::string& bus);  // USB node tree or PCI device of that bus

  // In-process simulator with the named profile, linked at the given router paths.
  tarn_sim::SimModem& start_sim(const std::string& profile,
                                const std::vector<std::string>& links);
  void stop_sims();

  // Lines of /tmp/fake-calls.log, e.g. "[mwan3] [restart]" (see docs/sandbox.md).
  std::vector<std::string> fake_calls() const;
  void clear_fake_calls();

  void set_ubus_reply(const std::string& object, const std::string& method,
                      const std::string& json_text);
  void set_ubus_delay(const std::string& object, const std::string& method, int seconds);

  // Runs a built program with the sandbox environment (TARN_MODEM_ROOT, PATH) plus extra_env
  // ("NAME=value"). argv[0] "tarn_modem", "tarn_modem_rpc", "tarn-sms-manager" or
  // "tarn-modem-sim" is resolved in the build tree; other names are used as given. timeout_ms:
  // killed (SIGKILL) after it.
  RunResult run(std::vector<std::string> argv, std::string stdin_text = "",
                std::vector<std::string> extra_env = {}, int timeout_ms = 60000) const;

 private:
  std::string root_;
  std::string saved_root_env_, saved_path_env_;
  bool had_root_env_ = false, had_path_env_ = false;
  std::vector<std::unique_ptr<tarn_sim::SimModem>> sims_;
};

SandboxOptions with_modems(std::vector<std::string> modems);

// "EC25 at 1-1.2 with the simulator on /dev/ttyUSB2".
struct Ec25Sandbox {
  Sandbox box;
  tarn_sim::SimModem& sim;
  Ec25Sandbox();
};

// A program started in the background for the life of the object, e.g. tarn-modem-sim as its
// own process. Its standard output is read up to the line "ready" (start() fails after
// timeout_ms without it); the lines before it stay in lines(). The destructor sends SIGTERM
// and waits (SIGKILL after 5 s).
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // argv[0] resolved as in Sandbox::run. true once "ready" was read.
  bool start(std::vector<std::string> argv, int timeout_ms = 10000);
  // SIGTERM, wait; the exit status (128+N when killed by signal N), -1 when not running.
  int stop();
  pid_t pid() const { return pid_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::vector<std::string> lines_;
};

// One exchange as the program does it, for tests that talk to a linked simulator port
// themselves: open fs_path, raw 115200 8N1, write command + "\r\n", read until the reply holds
// "OK" or "ERROR" or idle_ms pass without a byte, close. reads (optional) counts the read()
// calls that returned bytes. The reply as received ("" when nothing came or open failed).
std::string raw_exchange(const std::string& fs_path, const std::string& command,
                         int idle_ms = 2000, int* reads = nullptr);

// A built program's path in TARN_BUILD_DIR ("tarn-modem-sim" -> tools/tarn-modem-sim).
std::string built_program(const std::string& name);

// A cross build's tests run under qemu-user (TARN_TEST_EMULATOR, from the toolchain's
// CMAKE_CROSSCOMPILING_EMULATOR), and so must the built programs they start: with no binfmt_misc
// the host cannot run them itself. program_command resolves argv[0] as built_program does and
// puts the emulator in front of a built program.
bool under_emulator();
std::vector<std::string> program_command(std::vector<std::string> argv);
// The same for a shell command line: each word single-quoted, joined by spaces.
std::string program_shell_command(const std::string& name);

// The make-sandbox script in the source tree.
std::string make_sandbox_script();

}  // namespace tarn_test
