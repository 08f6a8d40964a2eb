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
#include "support/sandbox.h"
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

constexpr char kSmsd[] = "/usr/sbin/smsd";
constexpr char kBus[] = "1-1.2";

// smsd in the foreground, as a child of the test; stopped by its pid.
class Smsd {
 public:
  Smsd(const Sandbox& box, const std::string& conf) {
    std::string log = box.path("/tmp/smsd.out");
    std::vector<std::string> args = {kSmsd,
                                     "-c" + conf,
                                     "-t",
                                     "-p" + box.path("/tmp/smsd.pid"),
                                     "-i" + box.path("/tmp/smsd.working")};
    // Everything is ready before the fork: the simulator's thread may hold the allocator.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      execv(kSmsd, argv.data());
      _exit(127);
    }
  }
  ~Smsd() { stop(); }
  Smsd(const Smsd&) = delete;
  Smsd& operator=(const Smsd&) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // SIGTERM, then the wait; smsd ends its modem process first (about 3 s). The exit status,
  // 128+N when killed by signal N, -1 when not running.
  int stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 150 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// The router paths of the printed configuration, put under the sandbox root.
std::string map_paths(std::string text, const std::string& root) {
  const std::string from = " = /", to = " = " + root + "/";
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

JsonPtr rpc(const Sandbox& box, const std::string& method, const std::string& args,
            int timeout_ms = 60000) {
  RunResult r = box.run({"tarn_modem_rpc", "call", method}, args, {}, timeout_ms);
  EXPECT_EQ(0, r.status) << r.err;
  return JsonPtr(json_loads(r.out.c_str(), 0, nullptr));
}

std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_SORT_KEYS));
  return text ? text.get() : "";
}

// "phone_number|type|body" of each listed message with the given status.
std::vector<std::string> listed(const Sandbox& box, int status) {
  std::vector<std::string> out;
  JsonPtr result = rpc(box, "get_sms_list", "{}");
  size_t i;
  json_t* message;
  json_array_foreach(json_object_get(result.get(), "list"), i, message) {
    if (json_integer_value(json_object_get(message, "status")) != status) continue;
    // smsd writes a received file in place: a listing can catch one without all its keys yet.
    auto text = [message](const char* key) {
      const char* value = json_string_value(json_object_get(message, key));
      return std::string(value ? value : "?");
    };
    json_t* type = json_object_get(message, "type");
    out.push_back(text("phone_number") + "|" +
                  (type ? std::to_string(json_integer_value(type)) : "-") + "|" + text("body"));
  }
  std::sort(out.begin(), out.end());  // directory-listing order
  return out;
}

TEST(SmsManagerSim, AnnouncesItsPortAndSendsInPduMode) {
  Sandbox box({"ec25"});
  tarn_test::BackgroundProcess sim;
  ASSERT_TRUE(sim.start({"tarn-modem-sim", "--log", box.path("/tmp/sim.log"), "--modem", "ec25",
                         "--link", "/dev/ttyUSB2", "--tcp", "0", "--sms-manager"}));
  ASSERT_EQ(1u, sim.lines().size());
  std::string port = sim.lines()[0].substr(sim.lines()[0].rfind(' ') + 1);
  EXPECT_EQ("tcp ec25 " + port, sim.lines()[0]);
  EXPECT_EQ(port + "\n", box.read("/tmp/sms_manager_port"));

  UniqueFd fd = tarn_test::tcp_connect_local(std::stoi(port));
  ASSERT_TRUE(fd);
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
  box.write("/tmp/sms_manager_port", std::to_string(port) + "\n");
  box.write("/etc/forward", "#!/bin/sh\nexit 0\n");
  chmod(box.path("/etc/forward").c_str(), 0755);
  for (const char* role : {"incoming", "outgoing", "checked", "failed", "sent"})
    box.write(std::string("/etc/spool/sms/") + role + "/" + kBus + "/.keep", "");

  RunResult cfg = box.run({"tarn_modem", "sms-config"});
  ASSERT_EQ(0, cfg.status) << cfg.err;
  ASSERT_NE(std::string::npos, cfg.out.find("device = @127.0.0.1:" + std::to_string(port)));
  std::string conf = box.path("/etc/smsd.conf");
  box.write("/etc/smsd.conf", map_paths(cfg.out, box.root()));

  Smsd smsd(box, conf);
  const std::vector<std::string> received = {"01721234567|1|Привет, мир 😀",
                                             "491721234567|0|Hello @ 5€, café"};
  // Until both files are complete: smsd may still be writing the second one.
  EXPECT_TRUE(wait_until([&] { return listed(box, 0) == received || !smsd.running(); }, 60))
      << box.read("/tmp/smsd.out");
  EXPECT_EQ(received, listed(box, 0)) << box.read("/tmp/smsd.out");

  JsonPtr sent = rpc(box, "send_sms",
                     R"({"bus":"1-1.2","phone_number":"+4915112345678","body":"Grüße aus tarn","timeout":60})",
                     90000);
  EXPECT_EQ("{}", dump(sent.get())) << box.read("/tmp/smsd.out");
  ASSERT_EQ(1u, modem.sent().size());
  EXPECT_EQ("+4915112345678", modem.sent()[0].number);
  EXPECT_EQ("Grüße aus tarn", modem.sent()[0].text);
  EXPECT_EQ(std::vector<std::string>{"+4915112345678|-|Grüße aus tarn"}, listed(box, 2));
  EXPECT_EQ((std::vector<int>{1, 2}), modem.deleted());

  modem.set_send_failure(true);
  JsonPtr failed = rpc(box, "send_sms",
                       R"({"bus":"1-1.2","phone_number":"12345","body":"refused","timeout":60})",
                       90000);
  EXPECT_EQ(R"({"err_code": -3})", dump(failed.get())) << box.read("/tmp/smsd.out");
  EXPECT_EQ(std::vector<std::string>{"12345|-|refused"}, listed(box, 5));
  EXPECT_EQ(0, smsd.stop());
}

}  // namespace
