// SMS on a stock router: the package's tarn-smsd service splits the configuration into one smsd
// per modem (procd stand-ins from tests/data/openwrt/ log the instances), tarn_modem's own
// gateway starts and stops reach that service, and end to end the real smsd (Debian's
// smstools) on its split block talks through tarn-sms-manager to the simulated EC25 while
// get_status polls the same AT port.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"
#include "support/openwrt.h"
#include "support/sandbox.h"
#include "support/smsd.h"
#include "support/wait.h"
#include "tools/sim/sms_pdu.h"

namespace {

using tarn_sim::SmsPduModem;
using tarn_test::BackgroundProcess;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;
using tarn_test::wait_until;

using tarn_test::dump;
using tarn_test::install;
using tarn_test::listed;
using tarn_test::rpc;

const std::string kFiles = tarn_test::package_files();

// The gateway service with the procd stand-ins, and smsd found on PATH as it is on the router.
void install_gateway_service(Sandbox& box, const std::string& smsd) {
  tarn_test::install_procd_stand_ins(box);
  install(box, kFiles + "/tarn-smsd.init", "/etc/init.d/tarn-smsd", 0755);
  install(box, kFiles + "/forward", "/etc/forward", 0755);
  symlink(smsd.c_str(), box.path("/bin/smsd").c_str());
  if (!tarn_test::under_emulator()) {
    symlink(tarn_test::built_program("tarn_modem").c_str(), box.path("/usr/bin/tarn_modem").c_str());
    return;
  }
  // A cross build's program runs through the emulator: the host cannot start it itself.
  box.write("/usr/bin/tarn_modem",
            "#!/bin/sh\nexec " + tarn_test::program_shell_command("tarn_modem") + " \"$@\"\n");
  chmod(box.path("/usr/bin/tarn_modem").c_str(), 0755);
}

RunResult start_gateway(Sandbox& box) { return tarn_test::run_init(box, "tarn-smsd", "start"); }

// The argument vector of each "procd_set_param [command] [...]" line.
std::vector<std::vector<std::string>> instance_commands(const Sandbox& box) {
  std::vector<std::vector<std::string>> commands;
  const std::string prefix = "procd_set_param [command] [";
  for (const std::string& line : tarn_test::lines_of(box.read("/tmp/procd-calls.log"))) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::vector<std::string> argv;
    std::string rest = line.substr(prefix.size() - 1);
    for (size_t at = 0; at < rest.size();) {
      size_t close = rest.find("] [", at);
      if (close == std::string::npos) close = rest.size() - 1;
      argv.push_back(rest.substr(at + 1, close - at - 1));
      at = close + 2;
    }
    commands.push_back(argv);
  }
  return commands;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OpenwrtSms, GatewayServiceRunsOneSmsdPerModemBlock) {
  SandboxOptions options({"ec25"});
  options.usb_port = "1-1.2,1-1.3";
  Sandbox box(options);
  // A second SMS modem (EP06, AT port on interface 2).
  box.add_usb_modem("1-1.3", "2c7c", "0306", {{2, "ttyUSB9"}});
  box.write("/tmp/sms_manager_port", "4242\n");
  install_gateway_service(box, "/bin/true");

  RunResult start = start_gateway(box);
  ASSERT_EQ(0, start.status) << start.err;
  const std::string root = box.root();
  const std::string conf = root + "/var/etc/tarn-smsd/", run = root + "/var/run/tarn-smsd/";
  EXPECT_EQ((std::vector<std::vector<std::string>>{
                {root + "/bin/smsd", "-t", "-n", "GMS1", "-c", conf + "GMS1.conf", "-p",
                 run + "GMS1.pid", "-i", run + "GMS1.working"},
                {root + "/bin/smsd", "-t", "-n", "GMS2", "-c", conf + "GMS2.conf", "-p",
                 run + "GMS2.pid", "-i", run + "GMS2.working"}}),
            instance_commands(box));
  EXPECT_EQ(2u, count(box.read("/tmp/procd-calls.log"), "procd_set_param [respawn] [3600] [5] [0]"));

  // Each file is one block of the text as printed, in order, paths under the root.
  std::string gms1 = box.read("/var/etc/tarn-smsd/GMS1.conf");
  std::string gms2 = box.read("/var/etc/tarn-smsd/GMS2.conf");
  EXPECT_EQ(1u, count(gms1, "devices = ")) << gms1;
  EXPECT_EQ(1u, count(gms2, "devices = ")) << gms2;
  EXPECT_NE(std::string::npos, gms1.find("[GMS1]\n"));
  EXPECT_NE(std::string::npos, gms2.find("[GMS2]\n"));
  std::string printed = tarn_test::map_paths(box.run({"tarn_modem", "sms-config"}).out, root);
  EXPECT_EQ(printed.substr(1), gms1 + gms2);
  EXPECT_TRUE(box.exists("/etc/spool/sms/incoming/1-1.3"));
  EXPECT_TRUE(box.exists("/etc/spool/sms/sent/1-1.2"));

  // Started again with one modem gone: only its block is left.
  box.remove_modem("1-1.3");
  box.write("/tmp/procd-calls.log", "");
  ASSERT_EQ(0, start_gateway(box).status);
  EXPECT_EQ(1u, instance_commands(box).size());
  EXPECT_FALSE(box.exists("/var/etc/tarn-smsd/GMS2.conf"));
}

// Where the package's service is installed, the program's gateway starts and stops reach it.
TEST(OpenwrtSms, TheProgramStartsAndStopsThePackagesGatewayService) {
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed ? "tarn-smsd installed" : "vendor board");
    Sandbox box({"ec25"});
    box.start_sim("ec25", {"/dev/ttyUSB2"});
    // A logging sleep, so the reboot's restart line does not wait its 35 s.
    box.write("/bin/sleep", "#!/bin/sh\necho \"sleep [$1]\" >> \"$TARN_MODEM_ROOT/tmp/fake-calls.log\"\n");
    chmod(box.path("/bin/sleep").c_str(), 0755);
    const std::string service = installed ? "/etc/init.d/tarn-smsd" : "/etc/init.d/smstools3";
    if (installed) {
      box.write(service, "#!/bin/sh\necho \"" + service +
                             " [$1]\" >> \"$TARN_MODEM_ROOT/tmp/fake-calls.log\"\n");
      chmod(box.path(service).c_str(), 0755);
    }
    auto calls_of = [&](const std::string& what) {
      std::vector<std::string> calls = box.fake_calls();
      return std::count(calls.begin(), calls.end(), what);
    };
    // The reboot stops the gateway, waits, starts it again.
    RunResult reboot = box.run({"tarn_modem_rpc", "call", "reboot_modem"}, R"({"bus":"1-1.2"})");
    ASSERT_EQ(0, reboot.status) << reboot.err;
    EXPECT_TRUE(wait_until([&] { return calls_of(service + " [start]") == 1; }, 30));
    EXPECT_EQ(1, calls_of(service + " [stop]"));
    // A bus without its incoming directory counts as a stopped gateway: get_status starts it.
    box.remove("/etc/spool/sms/incoming/1-1.2");
    box.run({"tarn_modem_rpc", "call", "get_status"}, "{}");
    EXPECT_TRUE(wait_until([&] { return calls_of(service + " [start]") == 2; }, 30));
    if (installed) {
      EXPECT_EQ(0, calls_of("/etc/init.d/smstools3 [start]"));
    }
  }
}

// --- end to end ----------------------------------------------------------------------------

TEST(OpenwrtSms, RealSmsdThroughTheManagerWhileGetStatusPollsTheSamePort) {
  if (access(tarn_test::kSmsdProgram, X_OK) != 0) GTEST_SKIP() << "smstools (smsd) is not installed";
  Sandbox box({"ec25"});
  tarn_sim::SimModem& sim = box.start_sim("ec25", {"/dev/ttyUSB2"});
  SmsPduModem modem({{"+491721234567", "Hallo aus dem Netz", false}});
  sim.set_hook(modem.hook());
  BackgroundProcess manager;
  ASSERT_TRUE(manager.start({"tarn-sms-manager"}));
  install_gateway_service(box, tarn_test::kSmsdProgram);
  ASSERT_EQ(0, start_gateway(box).status);
  std::vector<std::vector<std::string>> commands = instance_commands(box);
  ASSERT_EQ(1u, commands.size());

  // get_status in a loop on the same AT port: every answer the same document.
  const std::string expected = dump(json_object_get(rpc(box, "get_status", "{}").get(), "modems"));
  ASSERT_NE(std::string::npos, expected.find("89490200001234567890")) << expected;
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::vector<std::string> mixed;
  std::thread poller([&] {
    while (!stop) {
      RunResult r = box.run({"tarn_modem_rpc", "call", "get_status"}, "{}");
      JsonPtr status(json_loads(r.out.c_str(), 0, nullptr));
      std::string modems = dump(json_object_get(status.get(), "modems"));
      if (modems != expected) mixed.push_back(r.out);
      ++polls;
    }
  });

  tarn_test::SmsdProcess smsd(commands[0], box.path("/tmp/smsd.out"));
  const std::vector<std::string> received = {"491721234567|0|Hallo aus dem Netz"};
  EXPECT_TRUE(wait_until([&] { return listed(box, 0) == received || !smsd.running(); }, 90))
      << box.read("/tmp/smsd.out");
  JsonPtr sent = rpc(box, "send_sms",
                     R"({"bus":"1-1.2","phone_number":"+4915112345678","body":"Antwort","timeout":90})",
                     120000);
  EXPECT_EQ("{}", dump(sent.get())) << box.read("/tmp/smsd.out");
  stop = true;
  poller.join();

  EXPECT_GE(polls, 2);
  EXPECT_TRUE(mixed.empty()) << mixed.size() << " of " << polls << " differ, first: "
                              << (mixed.empty() ? "" : mixed.front());
  ASSERT_EQ(1u, modem.sent().size());
  EXPECT_EQ("+4915112345678", modem.sent()[0].number);
  EXPECT_EQ("Antwort", modem.sent()[0].text);
  EXPECT_EQ(received, listed(box, 0));
  EXPECT_EQ(std::vector<std::string>{"+4915112345678|-|Antwort"}, listed(box, 2));
  EXPECT_EQ(std::vector<int>{1}, modem.deleted());
  EXPECT_EQ(0, smsd.stop());
}

}  // namespace
