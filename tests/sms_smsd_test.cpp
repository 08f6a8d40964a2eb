// The real gateway: Debian's smsd, started from the configuration `tarn_modem sms-config`
// prints, talks PDU mode over TCP to the simulated EC25 acting as the SMS manager service, and
// the spool store sees what smsd did.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/json.h"
#include "support/openwrt.h"
#include "support/sandbox.h"
#include "support/smsd.h"
#include "support/tcp.h"
#include "support/wait.h"
#include "tools/sim/sms_pdu.h"

namespace {

using tarn_sim::SmsPduModem;
using tarn_sim::StoredSms;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::tcp_exchange;
using tarn_test::wait_until;

// Two tests drive the SMS path over TCP at different depths. The first starts the simulator as a
// program of its own, learns the port from its output and speaks the PDU dialogue by hand. The
// second keeps the simulated modem in this process, where sent and deleted messages can be
// inspected, while smsd runs as a separate process. Its steps build on each other: port file,
// configuration, smsd, then receiving, sending and a refused send on the same spool.
constexpr const char* kSmsd = tarn_test::kSmsdProgram;
constexpr char kBus[] = "1-1.2";

using tarn_test::dump;
using tarn_test::listed;
using tarn_test::map_paths;
using tarn_test::rpc;

TEST(SmsManagerSim, AnnouncesItsPortAndSendsInPduMode) {
  Sandbox box({"ec25"});
  tarn_test::BackgroundProcess sim;
  ASSERT_TRUE(sim.start({"tarn-modem-sim", "--log", box.path("/tmp/sim.log"), "--modem", "ec25",
                         "--link", "/dev/ttyUSB2", "--tcp", "0", "--sms-manager"}));
  ASSERT_EQ(1u, sim.lines().size());
  // The port is the last word of the line: "tcp ec25 40123" gives "40123". Rebuilding the whole
  // line from it checks the rest of the format.
  std::string port = sim.lines()[0].substr(sim.lines()[0].rfind(' ') + 1);
  EXPECT_EQ("tcp ec25 " + port, sim.lines()[0]);
  EXPECT_EQ(port + "\n", box.read("/tmp/sms_manager_port"));

  UniqueFd fd = tarn_test::tcp_connect_local(std::stoi(port));
  ASSERT_TRUE(fd);
  // The 19 leaves out the leading 00 octet (the SMSC length): the 40 hex digits below are 20
  // octets, less one.
  EXPECT_EQ("\r\n> ", tcp_exchange(fd.get(), "AT+CMGS=19\r", "> "));
  // SMS-SUBMIT to +49123456789, GSM 7-bit "hello".
  EXPECT_EQ("\r\n+CMGS: 1\r\n\r\nOK\r\n",
            tcp_exchange(fd.get(), "0011000B919421436587F90000AA05E8329BFD06\x1A", "OK\r\n"));
  EXPECT_NE(std::string::npos, box.read("/tmp/sim.log").find("SMS to +49123456789: hello"))
      << box.read("/tmp/sim.log");
}

TEST(RealGateway, SmsdSendsThroughTheSimulatorAndItsMessagesAreListed) {
  if (access(kSmsd, X_OK) != 0) GTEST_SKIP() << "smstools (smsd) is not installed";
  Sandbox box({"ec25"});
  tarn_sim::SimModem& sim = box.start_sim("ec25", {"/dev/ttyUSB2"});
  int port = sim.listen_tcp(0);
  ASSERT_GT(port, 0);
  SmsPduModem modem({{"+491721234567", "Hello @ 5€, café", false},
                     {"01721234567", "Привет, мир 😀", true}},
                    box.path("/tmp/sim-commands.log"));
  sim.set_hook(modem.hook());
  // Written before sms-config runs: the system chose the port, so the configuration can learn it
  // from this file.
  box.write("/tmp/sms_manager_port", std::to_string(port) + "\n");
  box.write("/etc/forward", "#!/bin/sh\nexit 0\n");
  chmod(box.path("/etc/forward").c_str(), 0755);
  // Writing a .keep file creates the role's directory for this bus.
  for (const char* role : {"incoming", "outgoing", "checked", "failed", "sent"})
    box.write(std::string("/etc/spool/sms/") + role + "/" + kBus + "/.keep", "");

  RunResult cfg = box.run({"tarn_modem", "sms-config"});
  ASSERT_EQ(0, cfg.status) << cfg.err;
  ASSERT_NE(std::string::npos, cfg.out.find("device = @127.0.0.1:" + std::to_string(port)));
  std::string conf = box.path("/etc/smsd.conf");
  box.write("/etc/smsd.conf", map_paths(cfg.out, box.root()));

  tarn_test::SmsdProcess smsd({kSmsd, "-c" + conf, "-t", "-p" + box.path("/tmp/smsd.pid"),
                               "-i" + box.path("/tmp/smsd.working")},
                              box.path("/tmp/smsd.out"));
  // Sorted by the listed text, not by storage order. The number after the first bar is the type: 0
  // for the number sent with a plus, 1 for the national one.
  const std::vector<std::string> received = {"01721234567|1|Привет, мир 😀",
                                             "491721234567|0|Hello @ 5€, café"};
  // Until both files are complete: smsd may still be writing the second one.
  EXPECT_TRUE(wait_until([&] { return listed(box, 0) == received || !smsd.running(); }, 60))
      << box.read("/tmp/smsd.out");
  // The wait also ends when smsd exits, so the list is compared again here.
  EXPECT_EQ(received, listed(box, 0)) << box.read("/tmp/smsd.out");

  // The outer limit of 90000 outlasts the 60 seconds send_sms may wait for smsd.
  JsonPtr sent = rpc(box, "send_sms",
                     R"({"bus":"1-1.2","phone_number":"+4915112345678","body":"Grüße aus tarn","timeout":60})",
                     90000);
  EXPECT_EQ("{}", dump(sent.get())) << box.read("/tmp/smsd.out");
  ASSERT_EQ(1u, modem.sent().size());
  EXPECT_EQ("+4915112345678", modem.sent()[0].number);
  EXPECT_EQ("Grüße aus tarn", modem.sent()[0].text);
  EXPECT_EQ(std::vector<std::string>{"+4915112345678|-|Grüße aus tarn"}, listed(box, 2));
  // Both preloaded messages were deleted from the module once read.
  EXPECT_EQ((std::vector<int>{1, 2}), modem.deleted());

  modem.set_send_failure(true);
  JsonPtr failed = rpc(box, "send_sms",
                       R"({"bus":"1-1.2","phone_number":"12345","body":"refused","timeout":60})",
                       90000);
  // -3 means smsd moved the file to failed, which is listed as status 5. This dump puts a space
  // after the colon.
  EXPECT_EQ(R"({"err_code": -3})", dump(failed.get())) << box.read("/tmp/smsd.out");
  EXPECT_EQ(std::vector<std::string>{"12345|-|refused"}, listed(box, 5));
  EXPECT_EQ(0, smsd.stop());
}

}  // namespace
