// ubus calls through a fake client on PATH that records its arguments.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/board.h"
#include "platform/net.h"
#include "platform/ubus.h"
#include "support/temp_root.h"

using tarn_test::TempRoot;

namespace {

// Arguments one per line into <root>/ubus.args; then the reply file's text and its exit code.
constexpr char kFakeUbus[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$@\" > \"$TARN_MODEM_ROOT/ubus.args\"\n"
    "[ -f \"$TARN_MODEM_ROOT/ubus.sleep\" ] && sleep \"$(cat \"$TARN_MODEM_ROOT/ubus.sleep\")\"\n"
    "[ -f \"$TARN_MODEM_ROOT/ubus.reply\" ] && cat \"$TARN_MODEM_ROOT/ubus.reply\"\n"
    "exit \"$(cat \"$TARN_MODEM_ROOT/ubus.exit\" 2>/dev/null || echo 0)\"\n";

// Each test gets its own root, so reply, exit code and delay files do not carry over. The fake
// overwrites ubus.args on each call, so args() shows the latest call only.
class UbusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root.bin_on_path();
    root.write("/bin/ubus", kFakeUbus, 0755);
  }
  std::string args() const { return root.read("/ubus.args"); }
  TempRoot root;
};

// The reply comes back byte for byte, tabs and final newline included.
TEST_F(UbusTest, CallReachesTheClientAndReturnsItsOutput) {
  const std::string status = "{\n\t\"up\": true,\n\t\"dns-server\": [\n\t\t\"10.0.0.1\"\n\t]\n}\n";
  root.write("/ubus.reply", status);
  std::optional<std::string> reply;
  EXPECT_EQ(tarn_ubus_call("network.interface.modem_1_1_2_4", "status", 1000, reply), 0);
  EXPECT_EQ(reply, status);
  EXPECT_EQ(args(), "-t\n1\ncall\nnetwork.interface.modem_1_1_2_4\nstatus\n");
}

// The JSON has to arrive as a single line in the record: its spaces and semicolon must not split
// it or reach a shell.
TEST_F(UbusTest, ParametersTravelAsOneArgument) {
  root.write("/ubus.reply", "{\"response\":\"OK\"}\n");
  std::optional<std::string> reply;
  EXPECT_EQ(tarn_ubus_par_call("AT", "get_result", "{\"cmd\": \"AT+CSQ; echo x\"}", 6000, reply), 0);
  EXPECT_EQ(reply, "{\"response\":\"OK\"}\n");
  EXPECT_EQ(args(), "-t\n6\ncall\nAT\nget_result\n{\"cmd\": \"AT+CSQ; echo x\"}\n");
}

// The client takes whole seconds, so 1001 ms becomes 2, while 10, 0 and -5 are all raised to the
// minimum of 1.
TEST_F(UbusTest, TimeoutsAreRoundedUpToWholeSeconds) {
  root.write("/ubus.reply", "{}");
  struct Case {
    int ms;
    const char* seconds;
  } cases[] = {{10, "1"}, {0, "1"}, {-5, "1"}, {1000, "1"}, {1001, "2"}, {6000, "6"}, {180000, "180"}};
  for (const Case& c : cases) {
    std::optional<std::string> reply;
    EXPECT_EQ(tarn_ubus_call("passthrough", "status", c.ms, reply), 0);
    EXPECT_EQ(args(), std::string("-t\n") + c.seconds + "\ncall\npassthrough\nstatus\n") << c.ms;
  }
}

// A lone newline counts as no output, and text from a client that exits with 4 is dropped even
// though it was printed.
TEST_F(UbusTest, NoOutputOrAFailingClientIsNoReply) {
  std::optional<std::string> reply;
  EXPECT_EQ(tarn_ubus_call("network.interface.x", "status", 1000, reply), -1) << "no output";
  EXPECT_FALSE(reply);
  root.write("/ubus.reply", "\n");
  EXPECT_EQ(tarn_ubus_call("network.interface.x", "status", 1000, reply), -1) << "blank output";
  root.write("/ubus.reply", "{\"partial\": 1}");
  root.write("/ubus.exit", "4");
  EXPECT_EQ(tarn_ubus_call("network.interface.x", "status", 1000, reply), -1) << "exit 4";
  EXPECT_FALSE(reply);
}

// The directory stays first on PATH, but the fake client is gone from it.
TEST_F(UbusTest, MissingClientIsNoReply) {
  std::remove(root.path("/bin/ubus").c_str());
  std::optional<std::string> reply;
  EXPECT_EQ(tarn_ubus_par_call("AT", "get_result", "{}", 1000, reply), -1);
  EXPECT_FALSE(reply);
}

// The fake ignores its -t argument and sleeps 30 s. 10 ms is rounded up to 1 s, and one more
// second is allowed before the kill, so about 2 s are expected; the lower bound leaves 100 ms of
// slack and the upper one stays well below the 30 s.
TEST_F(UbusTest, AClientOutlivingItsTimeoutBySecondIsKilled) {
  root.write("/ubus.sleep", "30");
  root.write("/ubus.reply", "{}");
  std::optional<std::string> reply;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tarn_ubus_call("modem.signal", "get_signals", 10, reply), -1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(reply);
  EXPECT_GE(took, std::chrono::milliseconds(1900)) << "killed before timeout plus a second";
  EXPECT_LT(took, std::chrono::seconds(20)) << "waited for the client instead of killing it";
}

// No reply file exists here, so the client prints nothing. For tarn_ubus_call that is a failure,
// but a reload has nothing to return and is judged by its exit code alone.
TEST_F(UbusTest, NetworkReloadSucceedsOnExitZeroWithoutOutput) {
  EXPECT_EQ(platform_network_reload(), 0);
  EXPECT_EQ(args(), "-t\n1\ncall\nnetwork\nreload\n");
  root.write("/ubus.exit", "1");
  EXPECT_EQ(platform_network_reload(), -1);
}

// The last argument selects the address family: 16 skips the leading IPv6 entry and returns the
// first two of three IPv4 ones, 41 returns the IPv6 one.
TEST_F(UbusTest, DnsServersComeFromTheInterfaceStatus) {
  root.write("/ubus.reply",
             "{\n\t\"up\": true,\n\t\"dns-server\": [\n\t\t\"2001:4860:4860::8888\",\n"
             "\t\t\"10.64.64.64\",\n\t\t\"10.64.64.65\",\n\t\t\"10.64.64.66\"\n\t],\n"
             "\t\"dns-search\": [\n\t\t\n\t]\n}\n");
  std::string first, second;
  EXPECT_EQ(get_dns_by_interface("modem_1_1_2", first, second, 16), 0);
  EXPECT_EQ(args(), "-t\n1\ncall\nnetwork.interface.modem_1_1_2\nstatus\n");
  EXPECT_EQ(first, "10.64.64.64");
  EXPECT_EQ(second, "10.64.64.65");
  EXPECT_EQ(get_dns_by_interface("modem_1_1_2_6", first, second, 41), 0);
  EXPECT_EQ(first, "2001:4860:4860::8888");
  // With a single match the second output is cleared, so the address from the call before does not
  // linger.
  EXPECT_EQ(second, "");

  std::remove(root.path("/ubus.reply").c_str());
  // A failed call leaves the caller's value as it was.
  first = "kept";
  EXPECT_EQ(get_dns_by_interface("modem_1_1_2", first, second, 16), -1);
  EXPECT_EQ(first, "kept");
}

}  // namespace
