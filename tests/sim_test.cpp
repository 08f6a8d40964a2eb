// The modem simulator: as its own process over linked ptys, and in-process with runtime rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/sandbox.h"

using tarn_test::BackgroundProcess;
using tarn_test::Ec25Sandbox;
using tarn_test::raw_exchange;
using tarn_test::Sandbox;

namespace {

const char kEc25Ati[] = "\r\nQuectel\r\nEC25\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n";

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Field 2.. of each "<time> <port> <command>" log line.
std::vector<std::string> logged(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(slurp(path));
  // The time differs from run to run, so it is cut off: "12.5 /dev/ttyUSB2 ATI" becomes
  // "/dev/ttyUSB2 ATI". In a line without a space, find gives npos, npos + 1 wraps to 0 and the
  // line is kept whole.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

// One process serves two modems, and the answers show that a --link belongs to the --modem before
// it: ttyUSB2 speaks as the EC25 and mhi_DUN as the RM520N.
TEST(SimProcess, AnswersOnLinkedPortsAndRemovesLinksOnSigterm) {
  Sandbox box({"ec25", "rm520n-pcie"});
  std::string log = box.path("/tmp/sim.log");
  BackgroundProcess sim;
  ASSERT_TRUE(sim.start({"tarn-modem-sim", "--root", box.root(), "--log", log, "--modem", "ec25",
                         "--link", "/dev/ttyUSB2", "--modem", "rm520n", "--link", "/dev/mhi_DUN"}));
  EXPECT_EQ(kEc25Ati, raw_exchange(box.path("/dev/ttyUSB2"), "ATI"));
  EXPECT_EQ("\r\n+CSQ: 24,99\r\n\r\nOK\r\n", raw_exchange(box.path("/dev/ttyUSB2"), "AT+CSQ"));
  EXPECT_EQ("\r\nQuectel\r\nRM520N-GL\r\nRevision: RM520NGLAAR03A03M4G\r\n\r\nOK\r\n",
            raw_exchange(box.path("/dev/mhi_DUN"), "ATI"));
  EXPECT_EQ("\r\nERROR\r\n", raw_exchange(box.path("/dev/ttyUSB2"), "AT+NOSUCH"));

  // The process has to end with status 0 before the links are checked, as it removes them on its
  // way out.
  EXPECT_EQ(0, sim.stop());
  EXPECT_FALSE(box.exists("/dev/ttyUSB2"));
  EXPECT_FALSE(box.exists("/dev/mhi_DUN"));
  // Both ports write to one log in the order the commands came. A command that was answered with
  // ERROR is logged like the others.
  EXPECT_EQ((std::vector<std::string>{"/dev/ttyUSB2 ATI", "/dev/ttyUSB2 AT+CSQ",
                                      "/dev/mhi_DUN ATI", "/dev/ttyUSB2 AT+NOSUCH"}),
            logged(log));
}

TEST(SimProcess, ReportsTcpPortBeforeReady) {
  Sandbox box;
  BackgroundProcess sim;
  // TCP port 0 lets the system pick a free port, so the printed line is how a caller learns which
  // one it got.
  ASSERT_TRUE(sim.start({"tarn-modem-sim", "--modem", "ec25", "--link", "/dev/ttyUSB2", "--tcp",
                         "0"}));
  ASSERT_EQ(1u, sim.lines().size());
  // A find result of 0 means that the line starts with this text. The port number after it cannot
  // be known in advance and is not compared.
  EXPECT_EQ(0u, sim.lines()[0].find("tcp ec25 "));
  EXPECT_TRUE(box.exists("/dev/ttyUSB2"));  // --root defaults to TARN_MODEM_ROOT
}

TEST(SimProcess, RefusesUnknownProfile) {
  Sandbox box;
  auto r = box.run({"tarn-modem-sim", "--modem", "nosuch", "--link", "/dev/ttyUSB0"});
  EXPECT_EQ(1, r.status);
  EXPECT_NE(std::string::npos, r.err.find("nosuch.json"));
}

// Each of these profiles must load without an error and have exact rules for ATI and for a bare
// AT. The loader's own message is printed if one fails.
TEST(SimModem, ShippedProfilesLoad) {
  for (const char* name : {"ec25", "rm520n", "rm520n-pcie", "e3276", "unknown"}) {
    std::string error;
    auto p = tarn_sim::load_profile(name, &error);
    ASSERT_TRUE(p) << name << ": " << error;
    EXPECT_EQ(1u, p->exact.count("ATI")) << name;
    EXPECT_EQ("\r\nOK\r\n", p->exact.at("AT").replies.at(0)) << name;
  }
}

// The messages are compared word for word. Where a rule is at fault, they name the section and the
// command, so that a mistake in a long profile can be found.
TEST(SimModem, ProfileParserRejectsMalformedRules) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"[1]", "profile is not an object"},
      {R"({"commands": {"AT": 5}})", "commands \"AT\": rule must be a string or an object"},
      {R"({"commands": {"AT": {"delay_ms": -1, "reply": "x"}}})",
       "commands \"AT\": \"delay_ms\", \"chunk\" and \"chunk_gap_ms\" must be non-negative integers"},
      {R"({"commands": {"AT": {"reply": "x", "then": 5}}})", "commands \"AT\": \"then\" must be a string"},
      {R"({"commands": {"AT": {"reply": "x", "then_ms": -5}}})",
       "commands \"AT\": \"then_ms\" must be a non-negative integer"},
      {R"({"prefixes": {"AT+": {}}})", "prefixes \"AT+\": rule has neither a reply nor \"silent\""},
      {R"({"commands": {"AT": {"replies": []}}})",
       "commands \"AT\": \"replies\" must be a non-empty array of strings"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(tarn_sim::parse_profile(c.json, &error)) << c.json;
    EXPECT_EQ(c.error, error) << c.json;
  }
}

// A rule may be a plain string, which is short for one reply, or an object with several replies
// and timing, or one marked silent. Exact commands and prefixes are kept in separate maps.
TEST(SimModem, ProfileRuleForms) {
  auto p = tarn_sim::parse_profile(R"({
    "model": "X", "echo": true, "fallback": "\r\n+CME ERROR: 58\r\n",
    "commands": {"A": "\r\nOK\r\n",
                 "B": {"replies": ["1", "2"], "delay_ms": 5, "chunk": 2, "chunk_gap_ms": 1},
                 "C": {"silent": true}},
    "prefixes": {"AT+Q": "\r\nOK\r\n"}})");
  ASSERT_TRUE(p);
  EXPECT_EQ("X", p->model);
  EXPECT_TRUE(p->echo);
  EXPECT_EQ("\r\n+CME ERROR: 58\r\n", p->fallback);
  const auto& b = p->exact.at("B");
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), b.replies);
  EXPECT_EQ(5, b.delay_ms);
  EXPECT_EQ(2u, b.chunk);
  EXPECT_EQ(1, b.chunk_gap_ms);
  EXPECT_TRUE(p->exact.at("C").silent);
  EXPECT_EQ(1u, p->prefix.count("AT+Q"));
}

TEST(SimModem, ChunkedReplyIsReassembled) {
  Ec25Sandbox s;
  // Chunking changes how the answer to ATI is delivered, not its bytes, so the text read must
  // equal the unchunked one.
  s.sim.set_chunks("ATI", 4, 50);
  int reads = 0;
  EXPECT_EQ(kEc25Ati, raw_exchange(s.box.path("/dev/ttyUSB2"), "ATI", 2000, &reads));
  // 48 bytes in 4-byte pieces 50 ms apart cannot come in one read. How many reads they take
  // depends on how often a busy machine wakes the reader, so only "more than one" is sure; with
  // pieces 2 ms apart an emulated reader got all of them in one.
  EXPECT_GT(reads, 1);
}

// Each request moves one reply forward and the last one then repeats. The sequence does not start
// over, so a SIM that has become ready stays ready.
TEST(SimModem, SequenceOfRepliesKeepsTheLast) {
  Ec25Sandbox s;
  s.sim.set_replies("AT+CPIN?", {"\r\n+CME ERROR: 14\r\n", "\r\n+CPIN: READY\r\n\r\nOK\r\n"});
  std::string port = s.box.path("/dev/ttyUSB2");
  EXPECT_EQ("\r\n+CME ERROR: 14\r\n", raw_exchange(port, "AT+CPIN?"));
  EXPECT_EQ("\r\n+CPIN: READY\r\n\r\nOK\r\n", raw_exchange(port, "AT+CPIN?"));
  EXPECT_EQ("\r\n+CPIN: READY\r\n\r\nOK\r\n", raw_exchange(port, "AT+CPIN?"));
}

TEST(SimModem, SilentCommandGetsNothingAndThePortStaysUsable) {
  Ec25Sandbox s;
  s.sim.set_silent("AT+CSQ");
  std::string port = s.box.path("/dev/ttyUSB2");
  // No answer is expected, so this exchange runs until its wait ends; the short 150 keeps the test
  // quick.
  EXPECT_EQ("", raw_exchange(port, "AT+CSQ", 150));
  EXPECT_EQ("\r\nOK\r\n", raw_exchange(port, "AT"));
  // A silent command is still recorded as received. The AT after it gets its own plain answer,
  // with nothing left over from the command before.
  EXPECT_EQ((std::vector<std::string>{"AT+CSQ", "AT"}), s.sim.received_commands());
}

TEST(SimModem, EchoAndIntrinsicEchoSwitch) {
  Ec25Sandbox s;
  std::string port = s.box.path("/dev/ttyUSB2");
  s.sim.set_echo(true);
  // The echo repeats the command with its CR, and the reply starts with CR LF, which is where the
  // two CRs in a row come from.
  EXPECT_EQ("AT+CSQ\r\r\n+CSQ: 24,99\r\n\r\nOK\r\n", raw_exchange(port, "AT+CSQ"));
  // ATE0 is itself still echoed, because the switch takes effect from the next command on.
  EXPECT_EQ("ATE0\r\r\nOK\r\n", raw_exchange(port, "ATE0"));
  EXPECT_EQ("\r\nOK\r\n", raw_exchange(port, "AT"));
}

TEST(SimModem, DelayHoldsTheReply) {
  Ec25Sandbox s;
  s.sim.set_delay("AT+CSQ", 150);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ("\r\n+CSQ: 24,99\r\n\r\nOK\r\n", raw_exchange(s.box.path("/dev/ttyUSB2"), "AT+CSQ"));
  // There is no upper bound, since a busy machine may add any amount. The steady clock is used
  // because setting the system time cannot move it.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
}

TEST(SimModem, ExactRuleBeatsLongestPrefix) {
  Ec25Sandbox s;
  s.sim.set_prefix_reply("AT+QCFG=", "\r\nA\r\n\r\nOK\r\n");
  s.sim.set_prefix_reply("AT+QCFG=\"band\",", "\r\nB\r\n\r\nOK\r\n");
  std::string port = s.box.path("/dev/ttyUSB2");
  // Both prefixes are installed, but this command fits just the shorter one. The "band" command
  // with values fits both, and the longer prefix wins there.
  EXPECT_EQ("\r\nA\r\n\r\nOK\r\n", raw_exchange(port, "AT+QCFG=\"roamservice\",2"));
  EXPECT_EQ("\r\nB\r\n\r\nOK\r\n", raw_exchange(port, "AT+QCFG=\"band\",0,80a,0"));
  // Without a comma after "band" the longer prefix does not match, but the shorter one still
  // would. The profile's exact rule has to win over it.
  EXPECT_EQ("\r\n+QCFG: \"band\",0x260,0x1a0080800c5,0x0\r\n\r\nOK\r\n",
            raw_exchange(port, "AT+QCFG=\"band\""));
  // Adjusting a command that only a prefix or the fallback answers keeps that answer.
  s.sim.set_delay("AT+QCFG=\"roamservice\",1", 1);
  s.sim.set_chunks("AT+NOSUCH", 2, 0);
  EXPECT_EQ("\r\nA\r\n\r\nOK\r\n", raw_exchange(port, "AT+QCFG=\"roamservice\",1"));
  EXPECT_EQ("\r\nERROR\r\n", raw_exchange(port, "AT+NOSUCH"));
}

// Input arrives in pieces and with either line end; empty lines are no commands.
TEST(SimModem, SplitsCommandsOnCrOrLf) {
  Ec25Sandbox s;
  // The port is opened by hand because the test decides where the input is split. O_NOCTTY keeps
  // it from becoming the controlling terminal of the test process.
  int fd = ::open(s.box.path("/dev/ttyUSB2").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // Without raw mode the terminal layer would turn the CRs of the reply into LFs, add CRs to
  // written LFs and echo the reply back to the simulator.
  termios t;
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  // The first three pieces make up "AT+CSQ" and its CR. The last one begins with LF, CR, LF, which
  // end empty lines, and then brings "AT" ended by LF alone.
  for (const char* piece : {"A", "T+C", "SQ\r", "\n\r\nAT\n"}) ASSERT_GT(::write(fd, piece, strlen(piece)), 0);
  std::string got;
  // This waits for the end of the first reply and the whole second one. If either fails to come,
  // the poll times out after two seconds and the comparison below fails instead of the test
  // hanging.
  while (got.find("OK\r\n\r\nOK\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ("\r\n+CSQ: 24,99\r\n\r\nOK\r\n\r\nOK\r\n", got);
  EXPECT_EQ((std::vector<std::string>{"AT+CSQ", "AT"}), s.sim.received_commands());
}

// Between exchanges nobody holds the slave: the simulator must neither spin on the hang-up
// nor miss the next open.
TEST(SimModem, ManyOpenCloseCyclesWithoutSpinning) {
  Ec25Sandbox s;
  std::string port = s.box.path("/dev/ttyUSB2");
  for (int i = 0; i < 200; ++i) ASSERT_EQ("\r\nOK\r\n", raw_exchange(port, "AT")) << i;
  timespec a, b;
  // The simulator runs inside this process, so its CPU time is counted here. Spinning through the
  // 300 ms sleep would cost about 300 ms of it, far above the limit of 50.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  usleep(300000);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  // The nanosecond part may be negative and still gives the right sum: from 1.9 s to 2.0 s it is
  // 1000 - 900 = 100 ms.
  double cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 50.0);
  // One command for each open: none was lost while the port was closed, and none was taken twice.
  EXPECT_EQ(200u, s.sim.received().size());
}

TEST(SimModem, SeveralModemsAndPortsAtOnce) {
  Sandbox box({"ec25", "e3276"});
  auto& ec25 = box.start_sim("ec25", {"/dev/ttyUSB2", "/dev/ttyUSB3"});
  auto& e3276 = box.start_sim("e3276", {"/dev/ttyUSB5"});
  EXPECT_EQ("\r\n866758041234567\r\n\r\nOK\r\n", raw_exchange(box.path("/dev/ttyUSB3"), "AT+GSN"));
  EXPECT_EQ("AT+GSN\r\r\n861234021234567\r\n\r\nOK\r\n",
            raw_exchange(box.path("/dev/ttyUSB5"), "AT+GSN"));  // the E3276 echoes
  EXPECT_EQ(kEc25Ati, raw_exchange(box.path("/dev/ttyUSB2"), "ATI"));
  // The two ports of the EC25 share one list in order of arrival, while the E3276 has its own.
  // Each entry names the port it came in on.
  auto got = ec25.received();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("/dev/ttyUSB3", got[0].port);
  EXPECT_EQ("/dev/ttyUSB2", got[1].port);
  EXPECT_EQ((std::vector<std::string>{"AT+GSN"}), e3276.received_commands());
  EXPECT_LE(got[0].when, got[1].when);
}

// The caller must close the returned descriptor. On failure it is closed here and -1 is returned;
// a failed socket call ends the same way, since connect then fails on the invalid descriptor.
int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The end mark is searched for in all the text so far, because it may be split over two reads. The
// limit of one second applies to each wait, not to the whole. On a timeout or a closed connection
// the part received is returned, so a failed comparison shows it.
std::string read_until(int fd, const std::string& end) {
  std::string got;
  while (got.find(end) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

TEST(SimModem, AnswersOnTcpWithTheSameProfile) {
  Ec25Sandbox s;
  int port = s.sim.listen_tcp();
  ASSERT_GT(port, 0);
  EXPECT_EQ(port, s.sim.tcp_port());
  int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(4, ::write(fd, "ATI\r", 4));
  EXPECT_EQ(kEc25Ati, read_until(fd, "OK\r\n"));
  // ATI ended in CR alone and this one ends in CR LF. The extra LF must not count as a command,
  // hence exactly two entries below.
  ASSERT_EQ(9, ::write(fd, "AT+CIMI\r\n", 9));
  EXPECT_EQ("\r\n262011234567890\r\n\r\nOK\r\n", read_until(fd, "OK\r\n"));
  ::close(fd);
  auto got = s.sim.received();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("tcp:" + std::to_string(port), got[0].port);
}

// The hook a PDU-mode SMS dialogue plugs into: prompt, raw body up to Ctrl-Z, final reply.
TEST(SimModem, HookTakesCommandsAndPduBodies) {
  Ec25Sandbox s;
  std::vector<std::string> bodies;
  // The hook sees the input before the profile does. Returning nullopt leaves a command to the
  // usual rules, as for ATI below. The true in the reply to AT+CMGS= makes the next input a raw
  // body up to Ctrl-Z; the reply to that body leaves it out, so commands are read again
  // afterwards.
  s.sim.set_hook([&bodies](const std::string&, const std::string& in,
                           bool is_pdu) -> std::optional<tarn_sim::HookReply> {
    if (is_pdu) {
      bodies.push_back(in);
      return tarn_sim::HookReply{"\r\n+CMGS: 7\r\n\r\nOK\r\n"};
    }
    if (in.rfind("AT+CMGS=", 0) == 0) return tarn_sim::HookReply{"\r\n> ", true};
    return std::nullopt;
  });
  int port = s.sim.listen_tcp();
  int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(11, ::write(fd, "AT+CMGS=18\r", 11));
  // The prompt comes without an OK, so the test has to wait for the prompt itself. The body may be
  // sent once it has arrived.
  EXPECT_EQ("\r\n> ", read_until(fd, "> "));
  ASSERT_EQ(9, ::write(fd, "0011000B\x1a", 9));
  EXPECT_EQ("\r\n+CMGS: 7\r\n\r\nOK\r\n", read_until(fd, "OK\r\n"));
  ASSERT_EQ(4, ::write(fd, "ATI\r", 4));
  EXPECT_EQ(kEc25Ati, read_until(fd, "OK\r\n"));
  ::close(fd);
  // The Ctrl-Z ends the body but is not handed to the hook as part of it.
  EXPECT_EQ((std::vector<std::string>{"0011000B"}), bodies);
}

TEST(SimModem, StopRemovesOnlyItsOwnLinks) {
  Sandbox box({"ec25"});
  box.start_sim("ec25", {"/dev/ttyUSB2"});
  EXPECT_TRUE(box.exists("/dev/ttyUSB2"));
  // The sandbox still exists here, so the link goes away because the simulator stops and not
  // because the directory is deleted.
  box.stop_sims();
  EXPECT_FALSE(box.exists("/dev/ttyUSB2"));
}

}  // namespace
