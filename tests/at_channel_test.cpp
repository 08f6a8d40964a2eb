// AT exchanges against the simulated modules: serial ttys, the mhi tty and the "AT" service.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "at/pcie.h"
#include "at/reply.h"
#include "at/serial.h"
#include "platform/json.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Ec25Sandbox;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;
using Clock = std::chrono::steady_clock;

const char kAtPort[] = "/dev/ttyUSB2";
const char kAti[] = "\r\nQuectel\r\nEC25\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n";

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(SendCommand, PlainAt) {
  Ec25Sandbox s;
  s.sim.set_reply("AT", "\r\nOK\r\n");
  std::string reply = "stale";
  EXPECT_EQ(send_command(kAtPort, "AT", reply, 0), 0);
  EXPECT_EQ(reply, "\r\nOK\r\n");
  EXPECT_EQ(s.sim.received_commands(), std::vector<std::string>{"AT"});
}

// 3-byte pieces 5 ms apart: "O" and "K\r\n" arrive in different reads. The unsolicited line
// queued behind the final OK must not be part of the reply.
TEST(SendCommand, ChunkedReplyStoredWholeAndEndsAtOk) {
  Ec25Sandbox s;
  s.sim.set_reply("ATI", std::string(kAti) + "\r\n+QIND: \"csq\",23,99\r\n");
  s.sim.set_chunks("ATI", 3, 5);
  std::string reply;
  EXPECT_EQ(send_command(kAtPort, "ATI", reply, 0), 0);
  EXPECT_EQ(reply, kAti);
  EXPECT_EQ(is_ok(reply), 1);
}

// The reply ends at a line that is a final result, never at those letters inside a line, and
// a final line whose CR LF comes in a later packet keeps it. Serial and mhi tty alike.
TEST(SendCommand, EndsAtTheFinalResultLine) {
  const struct {
    const char* label;
    std::string reply;  // as the module sends it
    size_t first;       // bytes of the first packet; the rest follows in packets of that size
    std::string kept;   // what the exchange returns
  } cases[] = {
      {"split just after BOOK", "\r\n+COPS: 0,0,\"BOOK\",7\r\n\r\nOK\r\n", 18, ""},
      {"OK apart from its CR LF", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n", 19, ""},
      {"a line starting with OK", "\r\nOKAY\r\n\r\nOK\r\n", 4, ""},
      {"CME error", "\r\n+CME ERROR: 10\r\n", 9, ""},
      {"CMS error apart from its CR LF", "\r\n+CMS ERROR: 302\r\n", 19, ""},
      {"a final OK that never gets its line end", "\r\n+QSPN: \"A\"\r\n\r\nOK", 0, ""},
      {"unsolicited line behind the final one", "\r\nOK\r\n\r\n+QIND: \"csq\",23,99\r\n", 0,
       "\r\nOK\r\n"},
  };
  struct Port {
    const char* profile;
    SandboxOptions board;
    const char* device;
    int (*send)(const std::string&, const std::string&, std::string&, int);
  };
  const Port ports[] = {{"ec25", SandboxOptions({"ec25"}), kAtPort, send_command},
                        {"rm520n", SandboxOptions({"rm520n-pcie"}), "/dev/mhi_DUN",
                         pcie_send_command}};
  for (const Port& port : ports) {
    Sandbox box(port.board);
    tarn_sim::SimModem& sim = box.start_sim(port.profile, {port.device});
    sim.set_keep_output(true);  // whatever the exchange leaves unread reaches the next one
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(port.device) + ": " + c.label);
      sim.set_reply("AT+X", c.reply);
      sim.set_chunks("AT+X", c.first, 20);
      std::string reply;
      EXPECT_EQ(port.send(port.device, "AT+X", reply, 0), 0);
      EXPECT_EQ(reply, c.kept.empty() ? c.reply : c.kept);
      EXPECT_EQ(port.send(port.device, "AT", reply, 0), 0);
      EXPECT_EQ(reply, "\r\nOK\r\n");
    }
  }
}

// 64 KiB for one command: the exchange keeps what fits and reads the rest away before it lets
// go of the port, so the next exchanges each get their own answer.
TEST(SendCommand, ReplyLongerThanTheBufferDoesNotReachTheNextExchanges) {
  Ec25Sandbox s;
  s.sim.set_keep_output(true);
  std::string huge = "\r\n";
  while (huge.size() < 64 * 1024) huge += "+QENG: \"neighbourcell intra\",\"LTE\",6300,261\r\n";
  huge += "\r\nOK\r\n";
  s.sim.set_reply("AT+QENG=\"neighbourcell\"", huge);
  std::string reply;
  EXPECT_EQ(send_command(kAtPort, "AT+QENG=\"neighbourcell\"", reply, 0), 0);
  EXPECT_EQ(reply, huge.substr(0, 4095));
  const std::string csq = "\r\n+CSQ: 24,99\r\n\r\nOK\r\n";
  for (const auto& [command, answer] : {std::pair{"AT+CSQ", csq}, {"ATI", std::string(kAti)},
                                        {"AT", std::string("\r\nOK\r\n")}}) {
    EXPECT_EQ(send_command(kAtPort, command, reply, 0), 0) << command;
    EXPECT_EQ(reply, answer) << command;
  }
}

// A module that never stops sending: the exchange returns what fits within its bound instead
// of holding the port. With echo on, what the stream still puts into the next exchange (it
// may go on until the module sees the hang-up) comes before that command's echo and is dropped.
TEST(SendCommand, EndlessSenderIsBounded) {
  Ec25Sandbox s;
  s.sim.set_echo(true);
  const std::string command = "AT+QENG=\"servingcell\"";
  const std::string line = "+QIND: \"csq\",23,99\r\n";
  s.sim.set_reply(command, line);
  s.sim.set_endless(command);
  std::string reply;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(send_command(kAtPort, command, reply, 0), 0);
  EXPECT_LT(elapsed_ms(start), 20000);  // 1 s once the buffer is full; generous under load
  EXPECT_EQ(reply.size(), 4095u);
  EXPECT_EQ(reply.compare(0, command.size() + 1 + line.size(), command + "\r" + line), 0);
  EXPECT_EQ(send_command(kAtPort, "AT", reply, 0), 0);
  EXPECT_EQ(reply, "AT\r\r\nOK\r\n");
}

// With echo on, an answer later than the patience is told apart from the next command's by
// the echo: the next exchange drops what comes before its own echo. The first one has given
// up by then (unless the machine is so loaded that it was still reading).
TEST(SendCommand, LateAnswerWithEchoIsDroppedByTheNextExchange) {
  Ec25Sandbox s;
  s.sim.set_echo(true);
  s.sim.set_keep_output(true);
  const std::string csq = "\r\n+CSQ: 24,99\r\n\r\nOK\r\n";
  s.sim.set_delay("AT+CSQ", 450);
  std::string reply = "stale";
  int first = send_command(kAtPort, "AT+CSQ", reply, 0);
  if (first == 0) EXPECT_EQ(reply, "AT+CSQ\r" + csq);
  else EXPECT_EQ(reply, "");  // its echo alone is no answer
  EXPECT_EQ(send_command(kAtPort, "ATI", reply, 0), 0);
  EXPECT_EQ(reply, "ATI\r" + std::string(kAti));
  // The port stops echoing: the first answer without an echo is still taken, and the next
  // exchanges no longer wait for one.
  EXPECT_EQ(send_command(kAtPort, "ATE0", reply, 0), 0);
  EXPECT_EQ(reply, "ATE0\r\r\nOK\r\n");
  s.sim.set_delay("AT+CSQ", 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(send_command(kAtPort, "AT+CSQ", reply, 0), 0);
    EXPECT_EQ(reply, csq);
  }
}

TEST(SendCommand, ReplyCutToSize) {
  const std::string long_reply = "\r\n" + std::string(4200, 'A') + "\r\n\r\nOK\r\n";
  const struct {
    int size;
    size_t kept;
  } cases[] = {{0, 4095}, {-1, 4095}, {64, 63}, {1, 0}};
  for (const auto& c : cases) {
    Ec25Sandbox s;  // a fresh port each time: the unread rest must not reach the next row
    s.sim.set_reply("AT+QENG=\"neighbourcell\"", long_reply);
    std::string reply;
    EXPECT_EQ(send_command(kAtPort, "AT+QENG=\"neighbourcell\"", reply, c.size),
              c.kept ? 0 : -1)
        << "size " << c.size;
    EXPECT_EQ(reply, long_reply.substr(0, c.kept)) << "size " << c.size;
  }
}

TEST(SendCommand, NoAnswerGivesUpAfterThreeEmptyReads) {
  Ec25Sandbox s;
  s.sim.set_silent("AT+CSQ");
  std::string reply;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(send_command(kAtPort, "AT+CSQ", reply, 0), -1);
  EXPECT_GE(elapsed_ms(start), 290);  // three reads of 100 ms each
  EXPECT_EQ(reply, "");
  EXPECT_EQ(s.sim.received_commands(), std::vector<std::string>{"AT+CSQ"});
}

// A second early answer is due well past three empty reads (0.3 s) and far inside the
// operator scan's 360 (36 s).
TEST(SendCommand, OperatorScanWaitsLonger) {
  Ec25Sandbox s;
  const std::string scan = "\r\n+COPS: (2,\"Vodafone.de\",\"Vodafone\",\"26202\",7),,(0-4),(0-2)\r\n\r\nOK\r\n";
  s.sim.set_reply("AT+COPS=?", scan);
  s.sim.set_delay("AT+COPS=?", 1000);
  s.sim.set_reply("AT+CSQ", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
  s.sim.set_delay("AT+CSQ", 1000);
  std::string reply;
  EXPECT_EQ(send_command(kAtPort, "AT+COPS=?", reply, 0), 0);
  EXPECT_EQ(reply, scan);
  EXPECT_EQ(send_command(kAtPort, "AT+CSQ", reply, 0), -1);
  EXPECT_EQ(reply, "");
}

TEST(SendCommand, CommandLongerThan125IsRefusedUnwritten) {
  Ec25Sandbox s;
  const std::string too_long = "AT+QCFG=\"" + std::string(116, 'x') + "\"";  // 126
  const std::string longest = too_long.substr(0, 125);
  ASSERT_EQ(too_long.size(), 126u);
  s.sim.set_reply(longest, "\r\nOK\r\n");
  std::string reply;
  EXPECT_EQ(send_command(kAtPort, too_long, reply, 0), -1);
  EXPECT_EQ(send_command(kAtPort, longest, reply, 0), 0);
  EXPECT_EQ(reply, "\r\nOK\r\n");
  EXPECT_EQ(s.sim.received_commands(), std::vector<std::string>{longest});
}

TEST(SendCommand, MissingPortReportsRouterPath) {
  Ec25Sandbox s;
  std::string reply;
  testing::internal::CaptureStderr();
  EXPECT_EQ(send_command("/dev/ttyUSB7", "AT", reply, 0), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error opening serial port /dev/ttyUSB7 - No such file or directory(2).\n");
}

// Another process holds the flock: the exchange gives up after 3001 tries 1 ms apart and
// writes nothing; once the holder is gone the port works again.
TEST(SendCommand, PortLockedByAnotherProcess) {
  Ec25Sandbox s;
  s.sim.set_reply("AT", "\r\nOK\r\n");
  const std::string port = s.box.path(kAtPort);
  int locked[2], release[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(release[1]);
    int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? '1' : '0';
    if (write(locked[1], &ok, 1) != 1) _exit(1);
    char done;
    ssize_t n = read(release[0], &done, 1);  // returns when the parent closes its end
    _exit(n < 0 ? 1 : 0);
  }
  close(locked[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(locked[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  std::string reply;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(send_command(kAtPort, "AT", reply, 0), -2);
  EXPECT_GE(elapsed_ms(start), 3000);
  EXPECT_EQ(reply, "");

  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  close(locked[0]);
  EXPECT_TRUE(s.sim.received_commands().empty());
  EXPECT_EQ(send_command(kAtPort, "AT", reply, 0), 0);
  EXPECT_EQ(reply, "\r\nOK\r\n");
}

// ---- PCIe: the "AT" service ------------------------------------------------------------------

SandboxOptions pcie_service_board() {
  SandboxOptions o;
  o.modems = {"rm520n-pcie"};
  o.pcie_bus = "0000:01:00.0";
  return o;
}

TEST(PcieSendCommand, ServiceAnswersWhateverThePath) {
  Sandbox box(pcie_service_board());
  box.set_ubus_reply("AT", "get_result", R"({"data": "\r\nRM520NGLAAR03A03M4G\r\n\r\nOK\r\n"})");
  std::string reply;
  EXPECT_EQ(pcie_send_command("", "AT+CGMR", reply, 0), 0);
  EXPECT_EQ(reply, "\r\nRM520NGLAAR03A03M4G\r\n\r\nOK\r\n");
  EXPECT_EQ(box.fake_calls(), std::vector<std::string>{
                                  R"(ubus [-t] [6] [call] [AT] [get_result] [{"cmd": "AT+CGMR"}])"});
}

TEST(PcieSendCommand, ServiceRepliesWithoutUsableData) {
  const struct {
    const char* label;
    const char* service_reply;  // nullptr: the service is absent
    int size;
    int result;
    std::string reply;
  } cases[] = {
      {"no data member", R"({"result": "\r\nOK\r\n"})", 0, -1, "untouched"},
      {"data not a string", R"({"data": 7})", 0, -1, "untouched"},
      {"not JSON", "OK", 0, -1, "untouched"},
      {"service absent", nullptr, 0, -1, "untouched"},
      {"data cut to the buffer", R"({"data": "\r\n+CSQ: 23,99\r\n"})", 8, 0, "\r\n+CSQ:"},
  };
  for (const auto& c : cases) {
    Sandbox box(pcie_service_board());
    if (c.service_reply) box.set_ubus_reply("AT", "get_result", c.service_reply);
    std::string reply = "untouched";
    EXPECT_EQ(pcie_send_command("/dev/mhi_DUN", "AT+CSQ", reply, c.size), c.result) << c.label;
    EXPECT_EQ(reply, c.reply) << c.label;
  }
}

// ---- PCIe: the mhi tty --------------------------------------------------------------------

TEST(PcieSendCommand, MhiTty) {
  SandboxOptions board;
  board.modems = {"rm520n-pcie"};
  Sandbox box(board);
  tarn_sim::SimModem& sim = box.start_sim("rm520n", {"/dev/mhi_DUN"});
  const std::string cgmr = "\r\nRevision: RM520NGLAAR03A03M4G\r\n\r\nOK\r\n";
  sim.set_reply("AT+CGMR", cgmr);
  sim.set_chunks("AT+CGMR", 3, 5);  // 13 pieces, the last one "K\r\n"
  const std::string too_long = "AT+QCFG=\"" + std::string(240, 'x') + "\"";  // 250
  const std::string longest = too_long.substr(0, 249);
  sim.set_reply(longest, "\r\nOK\r\n");

  std::string reply;
  EXPECT_EQ(pcie_send_command("/dev/mhi_DUN", "AT+CGMR", reply, 0), 0);
  EXPECT_EQ(reply, cgmr);
  EXPECT_EQ(pcie_send_command("/dev/mhi_DUN", too_long, reply, 0), -1);
  EXPECT_EQ(pcie_send_command("/dev/mhi_DUN", longest, reply, 0), 0);
  EXPECT_EQ(reply, "\r\nOK\r\n");
  EXPECT_EQ(sim.received_commands(), (std::vector<std::string>{"AT+CGMR", longest}));
  EXPECT_EQ(pcie_send_command("/dev/mhi_QMI9", "AT", reply, 0), -1);
}

// ---- Built-in modem --------------------------------------------------------------------------

SandboxOptions build_in_board() {
  SandboxOptions o;
  o.build_in_modem = "1-1.1";
  return o;
}

TEST(SendAt, Modes) {
  const struct {
    const char* mode;
    int result;
    std::vector<std::string> calls;
  } cases[] = {
      {"sp", 0,
       {R"(ubus [-t] [180] [call] [AT] [get_result] [{"cmd": "ATI", "sp": "sp"}])"}},
      {"", 0, {R"(ubus [-t] [6] [call] [AT] [get_result] [{"cmd": "ATI"}])"}},
      {"/dev/ttyUSB2", -1, {}},
  };
  for (const auto& c : cases) {
    Sandbox box(build_in_board());
    box.set_ubus_reply("AT", "get_result", R"({"data": "\r\nQuectel\r\nEG25\r\n\r\nOK\r\n"})");
    std::string reply;
    EXPECT_EQ(send_AT("", "ATI", reply, 0, c.mode), c.result) << c.mode;
    EXPECT_EQ(reply, c.result == 0 ? "\r\nQuectel\r\nEG25\r\n\r\nOK\r\n" : "") << c.mode;
    EXPECT_EQ(box.fake_calls(), c.calls) << c.mode;
  }
}

TEST(SendAt, NoBuiltInModem) {
  Sandbox box;
  box.set_ubus_reply("AT", "get_result", R"({"data": "\r\nOK\r\n"})");
  std::string reply;
  EXPECT_EQ(send_AT("", "ATI", reply, 0, ""), -1);
  EXPECT_TRUE(box.fake_calls().empty());
}

}  // namespace

namespace {

// ---- Many processes on one port --------------------------------------------------------------

// 16 processes, half the command line and half the RPC passthrough, on one echoing port whose
// answers come in pieces or later than the patience. An exchange may come back empty (it gave
// up, or the lock stayed taken under load), but none ever gets another command's answer.
TEST(SharedPort, ProcessesMixingCommandLineAndRpcGetOnlyTheirOwnReplies) {
  Ec25Sandbox s;
  s.sim.set_echo(true);
  s.sim.set_keep_output(true);
  constexpr int kProcesses = 16, kRounds = 6;
  auto command = [](int p, int round) {
    return "AT+QTEST=" + std::to_string(p) + "," + std::to_string(round);
  };
  auto answer = [](int p, int round) {
    return "\r\n+QTEST: " + std::to_string(p) + "," + std::to_string(round) + ",\"" +
           std::string(static_cast<size_t>(20 + p), 'x') + "\"\r\n\r\nOK\r\n";
  };
  for (int p = 0; p < kProcesses; ++p) {
    for (int round = 0; round < kRounds; ++round) {
      s.sim.set_reply(command(p, round), answer(p, round));
      if ((p + round) % 3 == 0) s.sim.set_chunks(command(p, round), 5, 3);
      if ((p * kRounds + round) % 16 == 5) s.sim.set_delay(command(p, round), 450);
    }
  }
  std::string reply;
  ASSERT_EQ(send_command(kAtPort, "AT", reply, 0), 0);  // the port is now known to echo
  ASSERT_EQ(reply, "AT\r\r\nOK\r\n");

  std::vector<std::vector<std::string>> got(kProcesses);
  std::vector<std::thread> workers;
  for (int p = 0; p < kProcesses; ++p) {
    workers.emplace_back([&, p] {
      for (int round = 0; round < kRounds; ++round) {
        if (p % 2 == 0) {
          tarn_test::RunResult r = s.box.run({"tarn_modem", "-B", "1-1.2", "AT", command(p, round)});
          got[p].push_back(r.out.empty() ? "" : r.out.substr(1));  // printed after a newline
        } else {
          std::string args = R"({"bus":"1-1.2","port":"/dev/ttyUSB2","command":")" +
                             command(p, round) + "\"}";
          tarn_test::RunResult r = s.box.run({"tarn_modem_rpc", "call", "send_at_command"}, args);
          JsonPtr result(json_loads(r.out.c_str(), 0, nullptr));
          const char* response = json_string_value(json_object_get(result.get(), "response"));
          got[p].push_back(response ? response : "");
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();

  int answered = 0;
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_EQ(got[p].size(), static_cast<size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      const std::string& r = got[p][static_cast<size_t>(round)];
      if (r.empty()) continue;
      ++answered;
      EXPECT_EQ(r, command(p, round) + "\r" + answer(p, round)) << command(p, round);
    }
  }
  EXPECT_GE(answered, kProcesses * kRounds / 2);
}

}  // namespace
