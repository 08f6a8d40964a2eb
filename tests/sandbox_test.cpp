// The sandbox root: its layout, the environment it sets, and the logging fakes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/board.h"
#include "platform/process.h"
#include "support/sandbox.h"

using tarn_test::Sandbox;
using tarn_test::SandboxOptions;

namespace {

// readlink does not terminate the buffer, so the string is built from the returned length. A
// missing path or one that is not a link gives an empty string.
std::string link_target(const std::string& path) {
  char buf[256];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Uses lstat, so a link to a directory does not count as one. A missing path gives false, which
// the removal check below relies on.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Sandbox, SetsAndRestoresRootAndPath) {
  // PATH must be set when the test starts, since a std::string cannot be built from a null
  // pointer.
  std::string path_before = std::getenv("PATH");
  // Declared outside the inner scope, so the path is still known after the sandbox has been
  // destroyed.
  std::string root;
  {
    Sandbox box;
    root = box.root();
    EXPECT_EQ(root, std::getenv("TARN_MODEM_ROOT"));
    EXPECT_EQ(root + "/bin:" + path_before, std::getenv("PATH"));
    // Position 0 means the root lies under TMPDIR, or under /tmp when that is not set.
    EXPECT_EQ(0u, root.find(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"));
    // The link is relative, so /var leads to the tmp directory inside the root. An absolute /tmp
    // would lead out of it.
    EXPECT_EQ("tmp", link_target(box.path("/var")));
  }
  // The variable must be gone, not just empty, and the directory removed. This also needs
  // TARN_MODEM_ROOT to be unset before the test.
  EXPECT_EQ(nullptr, std::getenv("TARN_MODEM_ROOT"));
  EXPECT_EQ(path_before, std::getenv("PATH"));
  EXPECT_FALSE(is_dir(root));
}

TEST(Sandbox, UsbModemNodeTrees) {
  // Order matters: serial ports are numbered on across the modems. The EC25 takes ttyUSB0 to 3,
  // the E3276 ttyUSB4 and 5, the unknown one ttyUSB6.
  Sandbox box({"ec25", "e3276", "unknown"});
  struct Case {
    std::string bus, vid, pid;
    std::vector<std::string> interface_dirs;
  } cases[] = {
      {"1-1.2", "2c7c", "0125",
       {"1-1.2:1.0/ttyUSB0", "1-1.2:1.1/ttyUSB1", "1-1.2:1.2/ttyUSB2", "1-1.2:1.3/ttyUSB3",
        "1-1.2:1.4/cdc-wdm0"}},
      {"1-1.3", "12d1", "1506", {"1-1.3:1.0/ttyUSB4", "1-1.3:1.1/ttyUSB5"}},
      {"1-1.4", "1234", "5678", {"1-1.4:1.0/ttyUSB6"}},
  };
  for (const auto& c : cases) {
    std::string node = "/tmp/usbnode/" + c.bus + "/node/";
    EXPECT_EQ(c.vid + "\n", box.read(node + "idVendor")) << c.bus;
    EXPECT_EQ(c.pid + "\n", box.read(node + "idProduct")) << c.bus;
    for (const auto& d : c.interface_dirs) EXPECT_TRUE(is_dir(box.path(node + d))) << d;
  }
  // The EC25's interfaces run from 1.0 to 1.4, so a sixth must not appear.
  EXPECT_FALSE(box.exists("/tmp/usbnode/1-1.2/node/1-1.2:1.5"));
}

TEST(Sandbox, PcieModemAndBoardMarkers) {
  SandboxOptions o({"rm520n-pcie"});
  o.sim = "dual";
  o.build_in_modem = "0000:01:00.0,1-1.2";
  o.pcie_bus = "0000:01:00.0";
  o.country = "CN";
  Sandbox box(o);
  std::string dev = "/sys/bus/pci/devices/0000:01:00.0/";
  // PCI ids carry the 0x prefix, unlike the USB ids above. Each of these files ends in a newline,
  // which readers must expect.
  EXPECT_EQ("0x17cb\n", box.read(dev + "vendor"));
  EXPECT_EQ("0x0308\n", box.read(dev + "device"));
  EXPECT_TRUE(is_dir(box.path(dev + "mhi0/mhi_DUN")));
  EXPECT_TRUE(is_dir(box.path(dev + "mhi0/mhi_QMI0")));
  EXPECT_EQ("dual\n", box.read("/proc/tarn-hw-info/sim"));
  EXPECT_EQ("0000:01:00.0,1-1.2\n", box.read("/proc/tarn-hw-info/build-in-modem"));
  EXPECT_EQ("1-1.2\n", box.read("/proc/tarn-hw-info/usb-port"));
  EXPECT_EQ("CN\n", box.read("/proc/tarn-hw-info/country"));
  EXPECT_EQ("0000:01:00.0\n", box.read("/proc/tarn-hw-info/pcie-bus"));
}

// Two kinds of default: pcie-bus and build-in-modem have no file at all until asked for, while sim
// and country exist with "single" and "DE".
TEST(Sandbox, MarkersAbsentUnlessAsked) {
  Sandbox box;
  EXPECT_FALSE(box.exists("/proc/tarn-hw-info/pcie-bus"));
  EXPECT_FALSE(box.exists("/proc/tarn-hw-info/build-in-modem"));
  EXPECT_EQ("single\n", box.read("/proc/tarn-hw-info/sim"));
  EXPECT_EQ("DE\n", box.read("/proc/tarn-hw-info/country"));
}

TEST(Sandbox, ConfigDefaultsAndSpoolTree) {
  Sandbox box;
  for (const char* pkg : {"network", "firewall", "mwan3", "tarn_mwan3", "system", "tarnmodem",
                          "tarnconfig", "tarn_led", "apnprofile", "custom_apn"})
    EXPECT_TRUE(box.exists(std::string("/etc/config/") + pkg)) << pkg;
  std::string fw = box.read("/etc/config/firewall");
  // The second search starts one past the first hit so that it does not find the same zone. With
  // no zone at all, first + 1 wraps to 0, the search fails again and the check below stops the
  // test.
  size_t first = fw.find("config zone"), second = fw.find("config zone", first + 1);
  ASSERT_NE(std::string::npos, second);
  // "config zone" is 11 characters and its newline makes 12, so the name option must be the very
  // next line of the second zone.
  EXPECT_EQ(second + 12, fw.find("\toption name 'wan'\n", second));
  // Compares the whole file, so a changed blank line or tab fails as well.
  EXPECT_EQ("\nconfig global 'global'\n\toption sim1_apn_polling '1'\n\toption sim2_apn_polling '1'\n\n",
            box.read("/etc/config/tarnmodem"));
  for (const char* d : {"incoming", "outgoing", "checked", "sent", "failed", "storage"})
    EXPECT_TRUE(is_dir(box.path(std::string("/etc/spool/sms/") + d))) << d;
}

TEST(Sandbox, AddAndRemoveModems) {
  Sandbox box;
  // The pairs give an interface number and the entry below it: {2, "ttyUSB9"} makes
  // 2-1:1.2/ttyUSB9, and an empty name makes the bare directory 2-1:1.5.
  box.add_usb_modem("2-1", "2c7c", "0801", {{2, "ttyUSB9"}, {4, "cdc-wdm1"}, {5, ""}});
  box.add_pci_modem("0000:02:00.0", "0x17cb", "0x0304");
  EXPECT_EQ("0801\n", box.read("/tmp/usbnode/2-1/node/idProduct"));
  EXPECT_TRUE(is_dir(box.path("/tmp/usbnode/2-1/node/2-1:1.2/ttyUSB9")));
  EXPECT_TRUE(is_dir(box.path("/tmp/usbnode/2-1/node/2-1:1.5")));
  EXPECT_EQ("0x0304\n", box.read("/sys/bus/pci/devices/0000:02:00.0/device"));
  // The same call removes USB and PCI modems, given the bus or the device address.
  box.remove_modem("2-1");
  box.remove_modem("0000:02:00.0");
  EXPECT_FALSE(box.exists("/tmp/usbnode/2-1"));
  EXPECT_FALSE(box.exists("/sys/bus/pci/devices/0000:02:00.0"));
}

// Pins the log format the other tests compare against. Each argument has its own brackets, so a
// space inside one and an empty one stay visible. A newline is written as \n to keep a call on one
// line; brackets inside an argument stay as they are. Programs started by path are logged without
// the sandbox root.
TEST(Sandbox, FakesLogTheirArguments) {
  Sandbox box;
  struct Case {
    std::vector<std::string> argv;
    std::string logged;
  } cases[] = {
      {{"mwan3", "restart"}, "mwan3 [restart]"},
      {{"pivlink", "restart"}, "pivlink [restart]"},
      {{"killall", "-9", "tarn_modem"}, "killall [-9] [tarn_modem]"},
      {{box.path("/etc/init.d/led"), "restart"}, "/etc/init.d/led [restart]"},
      {{box.path("/etc/init.d/smstools3"), "stop"}, "/etc/init.d/smstools3 [stop]"},
      {{box.path("/sbin/fw4"), "reload"}, "/sbin/fw4 [reload]"},
      {{box.path("/usr/bin/set_modem_ttl")}, "/usr/bin/set_modem_ttl"},
      {{box.path("/usr/bin/switch_sim_slot"), "1-1.2", "update", "all"},
       "/usr/bin/switch_sim_slot [1-1.2] [update] [all]"},
      {{box.path("/usr/bin/modem_upgrade_check"), "/tmp/fw file.zip", ""},
       "/usr/bin/modem_upgrade_check [/tmp/fw file.zip] []"},
      {{box.path("/usr/sbin/tarn-usb-power"), "1-1.2", "1"}, "/usr/sbin/tarn-usb-power [1-1.2] [1]"},
      {{"mwan3", "a\nb", "[x]"}, "mwan3 [a\\nb] [[x]]"},
  };
  for (const auto& c : cases) {
    // The log grows with each call, so it is emptied to leave a single record to compare.
    box.clear_fake_calls();
    auto r = box.run(c.argv);
    EXPECT_EQ(0, r.status) << c.logged << r.err;
    EXPECT_EQ(std::vector<std::string>{c.logged}, box.fake_calls());
  }
}

// Started detached with an empty environment, a fake still logs into its own sandbox.
TEST(Sandbox, FakeFindsItsRootWithoutEnvironment) {
  Sandbox box;
  // env -i drops TARN_MODEM_ROOT, so the fake cannot learn its root from it. The program is given
  // by its full path because PATH is dropped too.
  auto r = box.run({"env", "-i", box.path("/usr/bin/switch_sim_slot"), "1-1.2", "update"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(std::vector<std::string>{"/usr/bin/switch_sim_slot [1-1.2] [update]"},
            box.fake_calls());
}

TEST(Sandbox, FakePsListsWhatTheTestSays) {
  Sandbox box;
  EXPECT_EQ("  PID USER       VSZ STAT COMMAND\n", box.run({"ps", "-w"}).out);
  // The file replaces the whole output, header line included.
  box.write("/etc/fake-ps.txt", " 1234 root      1200 S    modem_upgrade_check /tmp/fw.zip\n");
  EXPECT_EQ(" 1234 root      1200 S    modem_upgrade_check /tmp/fw.zip\n", box.run({"ps", "-w"}).out);
}

TEST(Sandbox, FakeUbusAnswersFromFilesAndRecords) {
  Sandbox box;
  box.set_ubus_reply("network.interface.modem_1_1_2", "status", "{\"up\": true}\n");
  // The reply is found by object and method; the -t option in front does not get in the way.
  auto r = box.run({"ubus", "-t", "1", "call", "network.interface.modem_1_1_2", "status", "{}"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("{\"up\": true}\n", r.out);

  // No reply was set for this pair, so the fake prints nothing and exits with 4. The call is still
  // logged, after the first one.
  r = box.run({"ubus", "call", "AT", "get_result", "{\"cmd\": \"ATI\"}"});
  EXPECT_EQ(4, r.status);
  EXPECT_EQ("", r.out);
  EXPECT_EQ((std::vector<std::string>{
                "ubus [-t] [1] [call] [network.interface.modem_1_1_2] [status] [{}]",
                "ubus [call] [AT] [get_result] [{\"cmd\": \"ATI\"}]"}),
            box.fake_calls());
}

TEST(Sandbox, FakeUbusDelayOutlastsATimeout) {
  Sandbox box;
  box.set_ubus_reply("AT", "get_result", "{\"data\": \"OK\"}");
  box.set_ubus_delay("AT", "get_result", 5);
  auto t0 = std::chrono::steady_clock::now();
  // The run's limit of 300 ms ends before both the -t of one second and the fake's delay of five.
  auto r = box.run({"ubus", "-t", "1", "call", "AT", "get_result"}, "", {}, 300);
  EXPECT_EQ(128 + 9, r.status);  // killed by the run's own timeout, still sleeping
  // The bound lies below the five-second delay, so it fails if the run waited for the fake, yet
  // leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_EQ("", r.out);
}

// The router commands the program starts, started the way it starts them, land in the
// sandbox's fakes: absolute programs through the root, bare names through <root>/bin on PATH.
TEST(Sandbox, TheProgramsCommandsReachOnlyTheFakes) {
  Sandbox box;
  box.set_ubus_reply("network", "reload", "");
  box.write("/etc/fake-ps.txt", " 1234 root      1200 S    modem_upgrade_check x\n");
  // One of these lines ends in a semicolon, which must not reach the program: the log shows
  // [stop].
  for (const char* line : {"mwan3 restart", "pivlink restart", "/etc/init.d/led restart",
                           "/sbin/fw4 reload", "/usr/bin/set_modem_ttl",
                           "/usr/bin/switch_sim_slot 1-1.2 update all",
                           "/etc/init.d/smstools3 stop;", "killall -9 tarn_modem"})
    EXPECT_EQ(fork_exec(line), 0) << line;
  // The arguments are passed as a list without a shell, so "a; b" stays one argument and the empty
  // one is kept.
  EXPECT_EQ(spawn_detached({"/usr/bin/modem_upgrade_check", "/tmp/fw.zip", "a; b", ""}), 0);
  std::string ps;
  // The pipeline needs a shell. The real grep runs here and leaves no record, so only ps shows up
  // in the log.
  EXPECT_EQ(getShellCommandReturn("ps -w | grep modem_upgrade_check | grep -v grep", ps, 256), 0);
  EXPECT_EQ(" 1234 root      1200 S    modem_upgrade_check x\n", ps);
  EXPECT_EQ(0, platform_network_reload());
  EXPECT_EQ(0, platform_downup_usb_power("1-1.2", 1));

  // Kept in sorted order because the log is sorted before the comparison; a new entry must go in
  // its sorted place.
  std::vector<std::string> expected = {
      "/etc/init.d/led [restart]",
      "/etc/init.d/smstools3 [stop]",
      "/sbin/fw4 [reload]",
      "/usr/bin/modem_upgrade_check [/tmp/fw.zip] [a; b] []",
      "/usr/bin/set_modem_ttl",
      "/usr/bin/switch_sim_slot [1-1.2] [update] [all]",
      "/usr/sbin/tarn-usb-power [1-1.2] [1]",
      "killall [-9] [tarn_modem]",
      "mwan3 [restart]",
      "pivlink [restart]",
      "ps [-w]",
      "ubus [-t] [1] [call] [network] [reload]",
  };
  // The detached jobs log whenever they get to run.
  std::vector<std::string> calls;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls until twelve calls are logged or 30 seconds have passed. On a timeout the comparison
  // below shows which call is missing.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    calls = box.fake_calls();
  } while (calls.size() < expected.size() && std::chrono::steady_clock::now() < deadline);
  // Detached jobs log in no fixed order, so only the set of calls can be compared, not their
  // sequence.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(expected, calls);
}

TEST(Sandbox, RunPassesStdinAndExtraEnvironment) {
  Sandbox box;
  // cat copies stdin first, then printf shows both variables: the extra one is added to the
  // sandbox's environment rather than replacing it. The exit status 3 must come back unchanged.
  auto r = box.run({"sh", "-c", "cat; printf '%s|%s' \"$TARN_MODEM_ROOT\" \"$EXTRA\"; exit 3"},
                   "in\n", {"EXTRA=x y"});
  EXPECT_EQ(3, r.status);
  EXPECT_EQ("in\n" + box.root() + "|x y", r.out);
}

}  // namespace
