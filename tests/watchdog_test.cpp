// The connection watchdog ("tarn_modem watchdog") on the EC25 sandbox, netifd played by the
// fake ubus: its probes through the modem's own device towards a target in a network namespace
// of its own (as root), its escalation ladder, its quiet while others work on the connection;
// and radio changes made with "confirm_within", kept, rolled back or confirmed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "netconfig/activity.h"
#include "netconfig/connect_auto_run.h"
#include "platform/fd.h"
#include "platform/json.h"
#include "platform/process.h"
#include "support/netns.h"
#include "support/sandbox.h"
#include "watchdog/probe.h"
#include "watchdog/radio_change.h"
#include "watchdog/round.h"
#include "watchdog/settings.h"
#include "watchdog/status.h"

namespace {

using tarn_test::BackgroundProcess;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;
using namespace std::chrono_literals;

constexpr char kBus[] = "1-1.2";
constexpr char kScale[] = "0.05";  // a 30 s interval takes 1.5 s
constexpr char kTarget[] = "192.0.2.10";

std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT | JSON_SORT_KEYS));
  return text ? text.get() : "";
}

// Polls generously: other suites load the machine.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

JsonPtr status_of(const std::string& bus = kBus) {
  JsonPtr args(json_pack("{s:s}", "bus", bus.c_str()));
  JsonPtr result(json_object());
  get_watchdog_status(args.get(), result.get());
  return result;
}

std::string text_of(const json_t* obj, const char* key) {
  const char* s = json_string_value(json_object_get(obj, key));
  return s ? s : "";
}

json_int_t integer_of(const json_t* obj, const char* key) {
  return json_integer_value(json_object_get(obj, key));
}

// The actions' names (steps and rollback events) in order.
std::vector<std::string> actions_of(const json_t* status) {
  std::vector<std::string> names;
  const json_t* actions = json_object_get(status, "actions");
  for (size_t i = 0; i < json_array_size(actions); ++i)
    names.push_back(text_of(json_array_get(actions, i), "action"));
  return names;
}

std::string outcomes_of(const json_t* status) {
  std::string out;
  const json_t* actions = json_object_get(status, "actions");
  for (size_t i = 0; i < json_array_size(actions); ++i) {
    const json_t* a = json_array_get(actions, i);
    out += text_of(a, "action") + ": " + text_of(a, "outcome") + "\n";
  }
  return out;
}

std::string join(const std::vector<std::string>& items, size_t count) {
  std::string out;
  for (size_t i = 0; i < std::min(count, items.size()); ++i) out += (i ? " " : "") + items[i];
  return out;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

void make_executable(const Sandbox& box, const std::string& router_path) {
  ::chmod(box.path(router_path).c_str(), 0755);
}

// EC25 at 1-1.2 whose interface (ncm, so its device is wwan0) netifd reports up with the
// gateway 10.64.0.1; the watchdog section holds the given options. Every wait is 10 s, 0.5 s
// once scaled. The simulator runs as a process of its own: the namespace test forks, and a
// fork taken while another thread holds a lock (the allocator's under ASan) can hang.
struct WatchdogBoard {
  Sandbox box{tarn_test::with_modems({"ec25"})};
  BackgroundProcess sim;

  // The commands the simulator received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> commands;
    std::istringstream log(box.read("/tmp/sim.log"));
    for (std::string line; std::getline(log, line);) {
      size_t port = line.find(' ');
      size_t command = port == std::string::npos ? port : line.find(' ', port + 1);
      if (command != std::string::npos) commands.push_back(line.substr(command + 1));
    }
    return commands;
  }

  explicit WatchdogBoard(const std::string& watchdog_options) {
    if (!sim.start({"tarn-modem-sim", "--root", box.root(), "--log", box.path("/tmp/sim.log"),
                    "--modem", "ec25", "--link", "/dev/ttyUSB2"}))
      throw std::runtime_error("the simulator did not start");
    box.write("/etc/config/network", box.read("/etc/config/network") +
                                         "\nconfig interface 'modem_1_1_2'\n"
                                         "\toption proto 'ncm'\n"
                                         "\toption device '/dev/ttyUSB0'\n");
    box.set_ubus_reply("network.interface.modem_1_1_2", "status",
                       R"({"up": true, "l3_device": "wwan0", "route": [{"target": "0.0.0.0",)"
                       R"( "mask": 0, "nexthop": "10.64.0.1"}], "dns-server": []})");
    box.set_ubus_reply("network.interface.modem_1_1_2", "down", "{}");
    box.set_ubus_reply("network.interface.modem_1_1_2", "up", "{}");
    // The reboot's background line sleeps before it starts smsd again: not here.
    box.write("/bin/sleep", "#!/bin/sh\nexit 0\n");
    make_executable(box, "/bin/sleep");
    configure(watchdog_options);
    ::setenv("TARN_MODEM_TIME_SCALE", kScale, 1);
  }
  ~WatchdogBoard() { ::unsetenv("TARN_MODEM_TIME_SCALE"); }

  void configure(const std::string& options) {
    box.write("/etc/config/tarnmodem",
              "\nconfig global 'global'\n\nconfig watchdog 'modem_1_1_2_watchdog'\n" + options +
                  "\toption interval '10'\n\toption wait_interface '10'\n"
                  "\toption wait_radio '10'\n\toption wait_reboot '10'\n"
                  "\toption wait_power_cycle '10'\n\toption wait_sim '10'\n");
  }
};

bool ip_here(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  return run_argv_capture(argv, out, 256, 10000) == 0;
}

// The target 192.0.2.10 in a namespace of its own, reached over wwan0 (the default route) and
// over eth1, a second WAN whose more specific route to the target any unbound socket would
// take.
bool build_network(tarn_test::PeerNamespace& peer, std::string& why) {
  if (!peer.ok()) {
    why = "no peer namespace";
    return false;
  }
  if (!peer.link("wwan0", "10.64.0.2/24", "wwan0p", "10.64.0.1/24", why) ||
      !peer.link("eth1", "10.65.0.2/24", "eth1p", "10.65.0.1/24", why))
    return false;
  if (!peer.ip({"-4", "addr", "add", std::string(kTarget) + "/32", "dev", "lo"}) ||
      !ip_here({"-4", "route", "add", "default", "via", "10.64.0.1", "dev", "wwan0"}) ||
      !ip_here({"-4", "route", "add", std::string(kTarget) + "/32", "via", "10.65.0.1", "dev",
                "eth1"})) {
    why = "routes";
    return false;
  }
  return true;
}

// ---- probes and the ladder --------------------------------------------------------------------

TEST(WatchdogProbe, PacketsAsTheWireWantsThem) {
  // RFC 1071's example words, and an odd length padded with a zero byte.
  EXPECT_EQ(internet_checksum(std::string("\x00\x01\xf2\x03\xf4\xf5\xf6\xf7", 8)), 0x220du);
  EXPECT_EQ(internet_checksum(std::string("\x01", 1)), 0xfeffu);
  const std::string echo = icmp_echo_request(false, 0x1234, 0x0001);
  EXPECT_EQ(echo.substr(0, 2), std::string("\x08\x00", 2));
  EXPECT_EQ(echo.substr(4, 4), std::string("\x12\x34\x00\x01", 4));
  EXPECT_EQ(internet_checksum(echo), 0u) << "a packet with its checksum sums to zero";
  EXPECT_EQ(icmp_echo_request(true, 1, 1)[0], '\x80');
  EXPECT_EQ(dns_probe_query(0xbeef),
            std::string("\xbe\xef\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x01", 17));
}

TEST(WatchdogProbe, TargetsOfARound) {
  auto addresses = [](const std::vector<ProbeTarget>& targets) {
    std::string out;
    for (const ProbeTarget& t : targets)
      out += (out.empty() ? "" : " ") + std::string(t.kind == ProbeKind::Dns ? "dns:" : "icmp:") +
             t.address;
    return out;
  };
  EXPECT_EQ(addresses(probe_targets({"192.0.2.10", "2001:db8::1"}, "10.64.0.1", {"10.0.0.53"})),
            "icmp:192.0.2.10 icmp:2001:db8::1")
      << "configured hosts replace the interface's own";
  EXPECT_EQ(addresses(probe_targets({}, "10.64.0.1", {"10.0.0.53", "10.0.0.54"})),
            "icmp:10.64.0.1 dns:10.0.0.53 dns:10.0.0.54");
  EXPECT_EQ(addresses(probe_targets({}, "", {})), "") << "no built-in address";
}

TEST(WatchdogLadder, OneStepPerFailedRound) {
  WatchdogSettings s;  // 3 failures before acting, up to the SIM switch, 3 resets a day
  const struct {
    const char* label;
    int max_step, failures, limit;
    bool sim;
    int used;
    std::vector<int> steps;  // after failed rounds 1, 2, 3 ...
  } rows[] = {
      {"defaults on a single-SIM board: capped at the power cycle", kStepSwitchSim, 3, 3, false,
       0, {0, 0, 1, 2, 3, 4, 5, 5, 5}},
      {"dual SIM with switching on", kStepSwitchSim, 3, 3, true, 0, {0, 0, 1, 2, 3, 4, 5, 6, 6}},
      {"highest step the interface restart", kStepRestartInterface, 1, 3, true, 0, {1, 2, 2, 2}},
      {"router reboot only when named", kStepRebootRouter, 1, 3, false, 0,
       {1, 2, 3, 4, 5, 5, 7, 7}},
      {"day's resets used up: no reset, no router reboot", kStepRebootRouter, 1, 2, true, 2,
       {1, 2, 2, 2, 2, 6, 6}},
      {"no resets at all", kStepPowerCycle, 1, 0, false, 0, {1, 2, 2, 2}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    s.max_step = row.max_step;
    s.failures = row.failures;
    s.daily_limit = row.limit;
    std::vector<int> steps;
    for (int round = 1; round <= static_cast<int>(row.steps.size()); ++round)
      steps.push_back(ladder_step(s, round, row.sim, row.used));
    EXPECT_EQ(steps, row.steps);
  }
}

// Reachable, then dropped on the modem's path only (the second WAN still reaches the target),
// then back: the ladder climbs one step a round to the highest allowed, stops resetting at the
// day's limit, and settles when the target answers again.
TEST(WatchdogNet, LadderThroughTheModemsOwnDevice) {
  WatchdogBoard board("\toption enabled '1'\n\tlist probe_host '192.0.2.10'\n"
                      "\toption failures '2'\n\toption max_step 'power_cycle'\n"
                      "\toption daily_limit '3'\n\toption grace '0'\n");
  tarn_test::NetnsInterface none;
  none.create = false;
  tarn_test::NetnsResult r = tarn_test::run_in_netns(
      [&]() -> std::string {
        tarn_test::PeerNamespace peer;
        std::string why, report;
        if (!build_network(peer, why)) return "set-up: " + why;
        BackgroundProcess watchdog;
        if (!watchdog.start({"tarn_modem", "watchdog"})) return "watchdog did not start";
        wait_for([] { return !text_of(status_of().get(), "last_probe_result").empty(); });
        JsonPtr first = status_of();
        report += "reachable: " + text_of(first.get(), "last_probe_result") + ", " +
                  text_of(first.get(), "last_probe_detail") + "\n";

        peer.ip({"-4", "route", "add", "blackhole", "10.64.0.2/32"});
        if (probe_once("eth1", {kTarget, ProbeKind::Icmp}, 5s))
          report += "the target answers over eth1\n";
        wait_for([] { return actions_of(status_of().get()).size() >= 7; });
        JsonPtr failing = status_of();
        report += "steps: " + join(actions_of(failing.get()), 7) + "\n";

        peer.ip({"-4", "route", "del", "blackhole", "10.64.0.2/32"});
        wait_for([] {
          JsonPtr s = status_of();
          return integer_of(s.get(), "current_step") == 0 &&
                 text_of(s.get(), "last_probe_result") == "answered";
        });
        JsonPtr back = status_of();
        report += "back: step " + std::to_string(integer_of(back.get(), "current_step")) +
                  ", failures " +
                  std::to_string(integer_of(back.get(), "consecutive_failures")) + ", " +
                  actions_of(back.get()).back() + "\n";
        report += "stopped: " + std::to_string(watchdog.stop()) + "\n";
        if (report.find("steps: check") == std::string::npos) report += outcomes_of(failing.get());
        return report;
      },
      none);
  if (!r.ran) GTEST_SKIP() << r.skip_reason;
  EXPECT_EQ(r.output,
            "reachable: answered, answered by 192.0.2.10\n"
            "the target answers over eth1\n"
            "steps: check restart_interface radio_reset modem_reboot power_cycle "
            "restart_interface restart_interface\n"
            "back: step 0, failures 0, recovered\n"
            "stopped: 0\n");
  // Steps 2 to 5 as the router and the module saw them.
  const std::vector<std::string> calls = board.box.fake_calls();
  EXPECT_TRUE(has_line(calls, "ubus [-t] [5] [call] [network.interface.modem_1_1_2] [down]"));
  EXPECT_TRUE(has_line(calls, "ubus [-t] [5] [call] [network.interface.modem_1_1_2] [up]"));
  EXPECT_TRUE(has_line(calls, "/usr/sbin/tarn-usb-power [1-1.2] [1]"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "/usr/sbin/tarn-usb-power [1-1.2] [1]"), 1);
  std::vector<std::string> commands = board.received();
  auto position = [&](const std::string& command) {
    return std::find(commands.begin(), commands.end(), command) - commands.begin();
  };
  EXPECT_LT(position("AT+CFUN=0"), position("AT+CFUN=1"));
  EXPECT_LT(position("AT+CFUN=1"), position("AT+QPOWD"));
  EXPECT_LT(position("AT+QPOWD"), static_cast<long>(commands.size()));
}

// While the automatic connection runs, and within the grace period after a settings change,
// the watchdog neither probes nor acts; it picks up a settings file changed under it, takes
// SIGHUP, leaves a vanished modem alone until it is back, and stops cleanly on SIGTERM. (No namespace needed: once it may probe, the probe
// fails, as no wwan0 exists here.)
TEST(WatchdogQuiet, NoActionDuringConnectionOrGrace) {
  WatchdogBoard board("\toption enabled '0'\n");
  Sandbox& box = board.box;
  ASSERT_TRUE(make_runtime_dir());
  UniqueFd connecting(::open(box.path(connect_auto_pid_path(kBus)).c_str(),
                             O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(connecting);
  ASSERT_EQ(::flock(connecting.get(), LOCK_EX), 0);

  BackgroundProcess watchdog;
  ASSERT_TRUE(watchdog.start({"tarn_modem", "watchdog"}));
  EXPECT_EQ(box.run({"tarn_modem", "watchdog"}).status, 1) << "one watchdog at a time";
  board.configure("\toption enabled '1'\n\toption failures '1'\n\toption grace '60'\n");
  ASSERT_TRUE(wait_for([&] {
    return text_of(box.exists(watchdog_status_path(kBus)) ? status_of().get() : nullptr,
                   "last_skip_reason") == "automatic connection running";
  }));
  EXPECT_TRUE(json_is_true(json_object_get(status_of().get(), "enabled")));
  std::this_thread::sleep_for(2s);  // a few rounds
  ASSERT_EQ(::kill(watchdog.pid(), SIGHUP), 0);
  std::this_thread::sleep_for(1s);
  JsonPtr connecting_status = status_of();
  EXPECT_EQ(json_object_get(connecting_status.get(), "last_probe_time"), nullptr);
  EXPECT_EQ(actions_of(connecting_status.get()), std::vector<std::string>{});
  EXPECT_TRUE(json_is_true(json_object_get(connecting_status.get(), "running")));

  connecting.reset();
  // Taken before the change: a write slowed by load must not shorten the grace the test sees.
  const auto changed = std::chrono::steady_clock::now();
  note_settings_change(kBus);
  ASSERT_TRUE(wait_for([&] {
    return text_of(status_of().get(), "last_skip_reason") == "settings changed moments ago";
  }));
  ASSERT_TRUE(wait_for([&] { return !actions_of(status_of().get()).empty(); }));
  // Grace 60 s scaled to 3 s; load only ever makes it longer.
  EXPECT_GE(std::chrono::steady_clock::now() - changed, 2900ms);
  JsonPtr acting = status_of();
  EXPECT_EQ(actions_of(acting.get()).front(), "check");
  EXPECT_EQ(text_of(acting.get(), "current_step_name"), "check");

  // The modem goes (a power cycle): no rounds, but its state still answers; back: rounds again.
  box.remove_modem(kBus);
  std::this_thread::sleep_for(3s);  // a round under way ends
  const json_int_t last_round = integer_of(status_of().get(), "last_probe_time");
  std::this_thread::sleep_for(2s);
  JsonPtr gone = status_of();
  EXPECT_EQ(json_object_get(gone.get(), "err_code"), nullptr);
  EXPECT_EQ(integer_of(gone.get(), "last_probe_time"), last_round);
  box.add_usb_modem(kBus, "2c7c", "0125",
                    {{0, "ttyUSB0"}, {1, "ttyUSB1"}, {2, "ttyUSB2"}, {3, "ttyUSB3"}, {4, "cdc-wdm0"}});
  EXPECT_TRUE(wait_for([&] { return integer_of(status_of().get(), "last_probe_time") > last_round; }));
  EXPECT_EQ(watchdog.stop(), 0);
  EXPECT_FALSE(json_is_true(json_object_get(status_of().get(), "running")));
}

// ---- radio changes with confirm_within -------------------------------------------------------

enum class Outcome { Kept, Restored, Confirmed };

std::string service_reply(const std::string& data) {
  JsonPtr reply(json_pack("{s:s}", "data", data.c_str()));
  return dump(reply.get());
}

// The programs the handlers start detached ("tarn_modem -B <bus> radio-change-keeper").
void install_tarn_modem(Sandbox& box) {
  box.write("/bin/tarn_modem",
            "#!/bin/sh\nexec " + tarn_test::program_shell_command("tarn_modem") + " \"$@\"\n");
  make_executable(box, "/bin/tarn_modem");
}

RunResult rpc(const Sandbox& box, const std::string& method, const std::string& args) {
  return box.run({"tarn_modem_rpc", "call", method}, args,
                 {std::string("TARN_MODEM_TIME_SCALE=") + kScale});
}

bool pending(const std::string& bus) { return static_cast<bool>(pending_radio_change(bus)); }

// Confirmed: the change stays although the modem never registers again.
void settle(const Sandbox& box, const std::string& bus, Outcome outcome) {
  if (outcome == Outcome::Confirmed) {
    EXPECT_EQ(rpc(box, "confirm_radio_change", R"({"bus": ")" + bus + R"("})").out,
              "{\"confirmed\": true}\n");
    EXPECT_EQ(rpc(box, "confirm_radio_change", R"({"bus": ")" + bus + R"("})").out,
              "{\"err_code\": -1}\n")
        << "nothing waits any more";
    std::this_thread::sleep_for(4s);  // past the 3 s deadline
  }
  EXPECT_TRUE(wait_for([&] { return !pending(bus); }));
}

std::string last_action(const std::string& bus) {
  JsonPtr status = status_of(bus);
  const json_t* actions = json_object_get(status.get(), "actions");
  const json_t* last = json_array_get(actions, json_array_size(actions) - 1);
  return text_of(last, "action") + ": " + text_of(last, "outcome");
}

const char* expected_event(Outcome outcome) {
  switch (outcome) {
    case Outcome::Kept:
      return "kept: registered and connected";
    case Outcome::Restored:
      return "restored the previous settings";
    case Outcome::Confirmed:
      return "confirmed";
  }
  return "";
}

void not_registered(tarn_sim::SimModem& sim) {
  for (const char* query : {"CREG", "CEREG", "C5GREG"})
    sim.set_reply(std::string("AT+") + query + "?",
                  std::string("\r\n+") + query + ": 0,2\r\n\r\nOK\r\n");
}

struct OutcomeRow {
  const char* label;
  Outcome outcome;
};
constexpr OutcomeRow kOutcomes[] = {
    {"modem registers again: kept", Outcome::Kept},
    {"modem stays unregistered: restored after the deadline", Outcome::Restored},
    {"confirm_radio_change: kept at once", Outcome::Confirmed},
};

constexpr char kTowerBus[] = "0000:01:00.0";
constexpr char kOldLock[] =
    "\nconfig tower 'tower_sim'\n\toption pci '123'\n\toption freq '1300'\n\toption mnc '1'\n"
    "\toption mcc '262'\n\toption srxlev '38'\n\toption squal '22'\n\toption cellid '1A2D001'\n"
    "\toption tac '9C4B'\n\toption network_type 'LTE'\n";

TEST(RadioChange, CellLockWithConfirmWithin) {
  for (const OutcomeRow& row : kOutcomes) {
    SCOPED_TRACE(row.label);
    SandboxOptions o({"rm520n-pcie"});
    o.build_in_modem = kTowerBus;
    Sandbox box(o);
    install_tarn_modem(box);
    box.write("/etc/config/network", box.read("/etc/config/network") +
                                         "\nconfig interface 'modem_0000'\n\toption proto 'qmi'\n");
    box.write("/etc/config/tarnmodem", box.read("/etc/config/tarnmodem") + kOldLock);
    box.set_ubus_reply("network.interface.modem_0000_4", "status", R"({"up": true})");
    // The lock goes through the AT service, the registration query through the module's port.
    box.set_ubus_reply("AT", "get_result", service_reply("\r\nOK\r\n"));
    tarn_sim::SimModem& sim = box.start_sim("rm520n", {"/dev/mhi_DUN"});
    if (row.outcome != Outcome::Kept) not_registered(sim);
    const std::string lock = R"({"bus": "0000:01:00.0", "lock": true, "network_type": "LTE",
        "pci": 7, "freq": 6300, "mnc": 1, "mcc": 262, "srxlev": 40, "squal": 20,
        "cellid": "1A2D0FF", "tac": "9C4C", "confirm_within": 60})";
    RunResult r = rpc(box, "set_cell_tower", lock);
    EXPECT_EQ(r.out, "{}\n") << r.err;
    EXPECT_TRUE(pending(kTowerBus) || row.outcome == Outcome::Kept);
    EXPECT_EQ(rpc(box, "set_cell_tower", lock).out, "{\"err_code\": -1}\n")
        << "a second tentative change waits for the first";
    settle(box, kTowerBus, row.outcome);

    const std::string config = box.read("/etc/config/tarnmodem");
    const bool old_back = config.find("option pci '123'") != std::string::npos;
    EXPECT_EQ(old_back, row.outcome == Outcome::Restored) << config;
    EXPECT_EQ(config.find("option pci '7'") != std::string::npos, !old_back);
    const std::vector<std::string> calls = box.fake_calls();
    // The lock command of the previous cell, sent to the AT service again.
    EXPECT_EQ(std::any_of(calls.begin(), calls.end(),
                          [](const std::string& call) {
                            return call.find(R"(common/4g\",1,1300,123)") != std::string::npos;
                          }),
              old_back);
    EXPECT_EQ(last_action(kTowerBus), std::string("cell_lock change: ") + expected_event(row.outcome));
  }
}

// An EM05G (a model that changes its slot) at 1-1.2 of a dual-SIM board, in SIM 1.
TEST(RadioChange, SlotChangeWithConfirmWithin) {
  for (const OutcomeRow& row : kOutcomes) {
    SCOPED_TRACE(row.label);
    SandboxOptions o({"ec25"});
    o.sim = "dual";
    Sandbox box(o);
    install_tarn_modem(box);
    box.write("/tmp/usbnode/1-1.2/node/idProduct", "030e\n");
    box.write("/tmp/run/dual_sim/modem_1_1_2/current_sim", "1\n");  // kept by the platform
    tarn_sim::SimModem& sim = box.start_sim("ec25", {"/dev/ttyUSB2"});
    sim.set_reply("AT+QUIMSLOT?", "\r\n+QUIMSLOT: 1\r\n\r\nOK\r\n");
    sim.set_prefix_reply("AT+QUIMSLOT=", "\r\nOK\r\n");
    if (row.outcome != Outcome::Kept) not_registered(sim);
    box.set_ubus_reply("network.interface.modem_1_1_2", "status", R"({"up": true})");
    RunResult r = rpc(box, "set_slot_config",
                      R"({"bus": "1-1.2", "enable_switch": false, "current_sim": "2",)"
                      R"( "confirm_within": 60})");
    EXPECT_EQ(r.out, "{}\n") << r.err;
    settle(box, kBus, row.outcome);

    std::vector<std::string> commands = sim.received_commands();
    const bool old_back = has_line(commands, "AT+QUIMSLOT=1");
    EXPECT_TRUE(has_line(commands, "AT+QUIMSLOT=2"));
    EXPECT_EQ(old_back, row.outcome == Outcome::Restored);
    EXPECT_TRUE(wait_for([&] {
      return box.read("/tmp/run/dual_sim/modem_1_1_2/current_sim") == (old_back ? "1\n" : "2\n");
    }, 10s));
    EXPECT_EQ(last_action(kBus), std::string("slot change: ") + expected_event(row.outcome));
  }
}

// Out of range or not a number: refused before anything changes; absent: the change as it
// always was, nothing tentative.
TEST(RadioChange, ConfirmWithinRange) {
  tarn_test::Ec25Sandbox ec25;
  Sandbox& box = ec25.box;
  for (const char* value : {"59", "901", "\"120\"", "0"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(rpc(box, "set_connect",
                  std::string(R"({"bus": "1-1.2", "mode": 0, "config": {"apn": "x"},)") +
                      R"( "confirm_within": )" + value + "}")
                  .out,
              "{\"err_code\": -1}\n");
  }
  EXPECT_EQ(box.read("/etc/config/network").find("modem_1_1_2"), std::string::npos);
  EXPECT_EQ(rpc(box, "set_connect", R"({"bus": "1-1.2", "mode": 0, "config": {"apn": "x"}})").out,
            "{}\n");
  EXPECT_NE(box.read("/etc/config/network").find("option apn 'x'"), std::string::npos);
  EXPECT_FALSE(pending(kBus));
}

}  // namespace
