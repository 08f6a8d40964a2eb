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

// An operator named BOOK: the read loop stops at its "OK", is_ok is not fooled; the rest of
// that answer is drained before the next exchange.
TEST(SendCommand, BookEndsReadEarlyAndIsDrainedAfterwards) {
  Ec25Sandbox s;
  const std::string first = "\r\n+COPS: 0,0,\"BOOK";
  s.sim.set_reply("AT+COPS?", first + "\",7\r\n\r\nOK\r\n");
  s.sim.set_chunks("AT+COPS?", first.size(), 20);
  s.sim.set_reply("AT", "\r\nOK\r\n");
  std::string reply;
  EXPECT_EQ(send_command(kAtPort, "AT+COPS?", reply, 0), 0);
  EXPECT_EQ(reply, first);
  EXPECT_EQ(is_ok(reply), 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the rest is now pending
  EXPECT_EQ(send_command(kAtPort, "AT", reply, 0), 0);
  EXPECT_EQ(reply, "\r\nOK\r\n");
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
