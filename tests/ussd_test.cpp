// USSD against the simulated modules: the AT channel's wait for the network's line after the
// OK, and send_ussd / cancel_ussd through the RPC host.
#include "modem/common/ussd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "at/serial.h"
#include "platform/json.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Ec25Sandbox;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;

// Scripts the simulated module's answers, sends a request, and checks both the result and the
// commands the module received. The first test drives the AT channel directly; the send_ussd and
// cancel_ussd tests go through the RPC program with JSON arguments. A reply has two parts:
// set_reply gives the immediate answer and set_then the line that follows after a delay in
// milliseconds. Scripts must be in place before the request that uses them.
const char kAtPort[] = "/dev/ttyUSB2";
const std::string kBalance = "AT+CUSD=1,\"*100#\",15";

// Parses and prints the JSON again with sorted keys, so comparisons do not depend on member order
// or the final newline. Output that does not parse comes back inside a marker, which makes the
// failed comparison show it.
std::string sorted(const std::string& text) {
  JsonPtr value(json_loads(text.c_str(), 0, nullptr));
  if (!value) return "<not JSON: " + text + ">";
  JsonText out(json_dumps(value.get(), JSON_SORT_KEYS));
  return out.get();
}

RunResult call(const Sandbox& box, const std::string& method, const std::string& args) {
  return box.run({"tarn_modem_rpc", "call", method}, args);
}

TEST(AwaitLine, TheLineAfterTheOkUnderOneExchange) {
  Ec25Sandbox s;
  // Another unsolicited line first, and a menu text whose own line ends sit inside quotes.
  s.sim.set_reply("AT+X", "\r\nOK\r\n");
  s.sim.set_then("AT+X",
                 "\r\n+QIND: \"csq\",23,99\r\n\r\n+CUSD: 1,\"1 Guthaben\r\n2 Tarif\",15\r\n", 200);
  std::string reply;
  EXPECT_EQ(send_command_await(kAtPort, "AT+X", "+CUSD:", 10000, reply, 0), 0);
  // The reply stops at the carriage return after 15, so the last line feed is not part of it. The
  // line break between the two menu items does not end the wait, because the quotes are still open
  // there.
  EXPECT_EQ(reply,
            "\r\nOK\r\n\r\n+QIND: \"csq\",23,99\r\n\r\n+CUSD: 1,\"1 Guthaben\r\n2 Tarif\",15\r");

  // An ERROR ends at once; an OK without the line ends at the bound.
  s.sim.set_reply("AT+Y", "\r\nERROR\r\n");
  auto start = std::chrono::steady_clock::now();
  // Both failures return -3, so the time taken tells them apart: ERROR must come back well inside
  // the 20 s bound, while the lone OK below has to use up its full 1000 ms.
  EXPECT_EQ(send_command_await(kAtPort, "AT+Y", "+CUSD:", 20000, reply, 0), -3);
  EXPECT_EQ(reply, "\r\nERROR\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  s.sim.set_reply("AT+Z", "\r\nOK\r\n");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_command_await(kAtPort, "AT+Z", "+CUSD:", 1000, reply, 0), -3);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(reply, "\r\nOK\r\n");
  // The plain exchange still ends at the OK and leaves the later line alone.
  EXPECT_EQ(send_command(kAtPort, "AT+X", reply, 0), 0);
  EXPECT_EQ(reply, "\r\nOK\r\n");
}

TEST(UssdCodes, CharsetOfTheCommand) {
  EXPECT_EQ(encode_ussd_code("*100#", UssdCharset::Gsm), "*100#");
  // Each character becomes four hex digits, so '*' (0x2A) turns into 002A and five characters into
  // twenty digits. Hex uses two digits each, as in 2B31 below.
  EXPECT_EQ(encode_ussd_code("*100#", UssdCharset::Ucs2), "002A0031003000300023");
  EXPECT_EQ(encode_ussd_code("+1", UssdCharset::Hex), "2B31");
  EXPECT_TRUE(ussd_is_menu_answer("12"));
  EXPECT_FALSE(ussd_is_menu_answer("*1#"));
}

// One balance reply per coding, as EC25 and RM520N give them under their charsets.
TEST(SendUssd, BalanceInEachCoding) {
  struct Case {
    const char* label;
    const char* cscs;
    // The row's late line is tied to this exact command, so the UCS2 row gets its Chinese reply
    // only if the code itself went out as hex.
    const char* command;
    std::string line;
    std::string result;
  };
  const Case cases[] = {
      {"GSM text", "GSM", "AT+CUSD=1,\"*100#\",15", "+CUSD: 0,\"Ihr Guthaben: 5,00 EUR\",15",
       "{\"dcs\": 15, \"status\": 0, \"text\": \"Ihr Guthaben: 5,00 EUR\"}"},
      {"Cyrillic UCS-2 hex (dcs 72) under GSM", "GSM", "AT+CUSD=1,\"*100#\",15",
       "+CUSD: 0,\"04110430043B0430043D0441003A00200031003500300020044004430431002E\",72",
       "{\"dcs\": 72, \"status\": 0, \"text\": \"Баланс: 150 руб.\"}"},
      {"Chinese under UCS2, the code sent as UCS-2 too", "UCS2",
       "AT+CUSD=1,\"002A0031003000300023\",15",
       "+CUSD: 0,\"60A876844F59989D4E3A00350030002E003000305143\",72",
       "{\"dcs\": 72, \"status\": 0, \"text\": \"您的余额为50.00元\"}"},
      {"packed septets under IRA, euro", "IRA", "AT+CUSD=1,\"*100#\",15",
       "+CUSD: 0,\"D3309BFCD68166AC1A6C530689D373D02CE682C55C\",15",
       "{\"dcs\": 15, \"status\": 0, \"text\": \"Saldo: 3,50€ bis 31.01.\"}"},
      {"8-bit (dcs 68)", "GSM", "AT+CUSD=1,\"*100#\",15", "+CUSD: 2,\"436166E9\",68",
       "{\"dcs\": 68, \"status\": 2, \"text\": \"Café\"}"},
  };
  // The rows share one module, which works because each sets the charset answer anew and none ends
  // with status 1, so no open menu carries over to the next row.
  Ec25Sandbox s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    s.sim.set_reply("AT+CSCS?", std::string("\r\n+CSCS: \"") + c.cscs + "\"\r\n\r\nOK\r\n");
    s.sim.set_reply(c.command, "\r\nOK\r\n");
    s.sim.set_then(c.command, "\r\n" + c.line + "\r\n", 300);
    RunResult r = call(s.box, "send_ussd", "{\"bus\": \"1-1.2\", \"code\": \"*100#\"}");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted(r.out), c.result);
  }
}

TEST(SendUssd, Rm520nPcieAsShipped) {
  Sandbox box(SandboxOptions{{"rm520n-pcie"}});
  box.start_sim("rm520n", {"/dev/mhi_DUN"});
  RunResult r = call(box, "send_ussd", "{\"bus\": \"0000:01:00.0\", \"code\": \"*100#\"}");
  EXPECT_EQ(sorted(r.out), "{\"dcs\": 15, \"status\": 0, \"text\": \"Balance: 12.50 €\"}") << r.err;
  // Through the platform's AT service the line after the reply cannot be waited for.
  box.write("/proc/tarn-hw-info/pcie-bus", "1\n");
  r = call(box, "send_ussd", "{\"bus\": \"0000:01:00.0\", \"code\": \"*100#\"}");
  EXPECT_EQ(sorted(r.out), "{\"err_code\": -2}");
}

// The EC25 profile's menu: *101# asks for a choice, "1" answers it.
TEST(SendUssd, MenuOfTwoStepsThenCancel) {
  Ec25Sandbox s;
  const std::string bus = "\"bus\": \"1-1.2\"";
  RunResult r = call(s.box, "send_ussd", "{" + bus + ", \"code\": \"*101#\"}");
  EXPECT_EQ(sorted(r.out),
            "{\"dcs\": 15, \"status\": 1, \"text\": \"1 Guthaben\\n2 Tarif\\n3 Optionen\"}");
  r = call(s.box, "send_ussd", "{" + bus + ", \"code\": \"1\"}");
  EXPECT_EQ(sorted(r.out), "{\"dcs\": 15, \"status\": 0, \"text\": \"Guthaben: 5,00 EUR\"}");

  // A new code while a menu waits ends that session first; cancel ends the new one.
  call(s.box, "send_ussd", "{" + bus + ", \"code\": \"*101#\"}");
  // Forgets the commands that opened the menu, so the list below holds only what the second code
  // caused.
  s.sim.clear_received();
  call(s.box, "send_ussd", "{" + bus + ", \"code\": \"*100#\"}");
  // The order matters: the waiting session is closed first, then the charset is read, since it
  // decides how the code is written, and the code goes last.
  EXPECT_EQ(s.sim.received_commands(),
            (std::vector<std::string>{"AT+CUSD=2", "AT+CSCS?", kBalance}));
  call(s.box, "send_ussd", "{" + bus + ", \"code\": \"*101#\"}");
  s.sim.clear_received();
  r = call(s.box, "cancel_ussd", "{" + bus + "}");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(s.sim.received_commands(), std::vector<std::string>{"AT+CUSD=2"});
  EXPECT_FALSE(s.box.exists("/var/run/tarn_modem/ussd/1-1.2"));
}

TEST(SendUssd, ReplyThatNeverComesIsBoundedAndCancelled) {
  Ec25Sandbox s;
  s.sim.set_reply(kBalance, "\r\nOK\r\n");
  // Replaces the profile's own balance line with nothing, so the OK is all that arrives.
  s.sim.set_then(kBalance, "", 0);
  auto start = std::chrono::steady_clock::now();
  RunResult r =
      call(s.box, "send_ussd", "{\"bus\": \"1-1.2\", \"code\": \"*100#\", \"timeout\": 2}");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(sorted(r.out), "{\"err_code\": -3}");
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(30));
  // The closing AT+CUSD=2 shows that giving up also ends the session, rather than leaving it open
  // for the next request.
  EXPECT_EQ(s.sim.received_commands(),
            (std::vector<std::string>{"AT+CSCS?", kBalance, "AT+CUSD=2"}));
}

TEST(SendUssd, RefusedCodesSendNothing) {
  Ec25Sandbox s;
  // Covers a missing code, an empty one, a stray semicolon, and a quote with line ends, which
  // would close the quoted parameter and start a second AT command.
  for (const char* args :
       {"{\"bus\": \"1-1.2\"}", "{\"bus\": \"1-1.2\", \"code\": \"*100#\\\",15\\r\\nAT+CFUN=0\"}",
        "{\"bus\": \"1-1.2\", \"code\": \"\"}", "{\"bus\": \"1-1.2\", \"code\": \"*100#;\"}"}) {
    RunResult r = call(s.box, "send_ussd", args);
    EXPECT_EQ(sorted(r.out), "{\"err_code\": -1, \"err_msg\": \"invalid code\"}") << args;
  }
  // The code is valid here, so the error comes from the unknown bus and carries no err_msg.
  EXPECT_EQ(sorted(call(s.box, "send_ussd", "{\"bus\": \"9-9\", \"code\": \"*100#\"}").out),
            "{\"err_code\": -1}");
  // Even the charset query must be absent, so the checks have to run before the first exchange
  // with the module.
  EXPECT_TRUE(s.sim.received_commands().empty());
}

}  // namespace
