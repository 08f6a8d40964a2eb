// smsd configuration printed by `tarn_modem sms-config`, and the check that a modem is ready for
// SMS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem/modem_table.h"
#include "sms/gateway.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Ec25Sandbox;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::UsbInterface;
using tarn_test::with_modems;

// One modem's block as smsd 3.1.21 reads it; @N, @BUS and @PORT filled in by block().
constexpr char kBlock[] =
    "\n"
    "devices = GMS@N\n"
    "incoming = /etc/spool/sms/incoming/@BUS\n"
    "outgoing = /etc/spool/sms/outgoing/@BUS\n"
    "checked = /etc/spool/sms/checked/@BUS\n"
    "failed = /etc/spool/sms/failed/@BUS\n"
    "sent = /etc/spool/sms/sent/@BUS\n"
    "eventhandler = /etc/forward\n"
    "receive_before_send = no\n"
    "autosplit = 3\n"
    "logfile = 1\n"
    "loglevel = 1\n"
    "blocktime = 300\n"
    "blockafter = 4096\n"
    "\n"
    "[GMS@N]\n"
    "init = AT+CPMS=\"ME\",\"ME\",\"ME\"\n"
    "device = @127.0.0.1:@PORT\n"
    "incoming = yes\n"
    "pin = ignore\n"
    "check_network = no\n"
    "baudrate = 115200\n"
    "send_retries = 0\n"
    "read_timeout_pdu = 60\n";

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as it would then match everywhere and
// the loop might not end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// The number goes into both the devices line and the section name; smsd finds a modem's section by
// that name, so the two must agree. The bus address keeps the spool directories of several modems
// apart.
std::string block(int n, const std::string& bus, const std::string& port) {
  std::string text = kBlock;
  replace_all(text, "@N", std::to_string(n));
  replace_all(text, "@BUS", bus);
  replace_all(text, "@PORT", port);
  return text;
}

TEST(SmsConfig, OneBlockPerSmsModemNumberedByItsPlaceInTheBusList) {
  const std::vector<UsbInterface> ec25 = {{0, "ttyUSB5"}, {1, "ttyUSB6"}, {2, "ttyUSB7"}};
  struct Case {
    const char* what;
    const char* usbnode;
    const char* build_in;    // nullptr: no marker file
    const char* port_file;   // nullptr: missing
    std::string expected;
  };
  // In the third case the list has three places: the PCIe address is 1, its USB twin 2 is skipped,
  // and 1-1.5 keeps the number 3. Skipping a modem therefore does not renumber those after it. A
  // missing port file gives port 0 instead of an error.
  const Case cases[] = {
      {"one EC25", "1-1.2", nullptr, "4321\n", block(1, "1-1.2", "4321")},
      {"built-in modem listed twice: the PCIe address only", "0000:01:00.0,1-1.2",
       "0000:01:00.0,1-1.2", "4321\n", block(1, "0000:01:00.0", "4321")},
      {"a third bus keeps its place", "0000:01:00.0,1-1.2,1-1.5", "0000:01:00.0,1-1.2", "4321\n",
       block(1, "0000:01:00.0", "4321") + block(3, "1-1.5", "4321")},
      {"E3276 has no SMS; skipped and unknown buses still count", "1-1.3,1-1.9,1-1.2", nullptr,
       "4321\n", block(3, "1-1.2", "4321")},
      {"E3276 alone", "1-1.3", nullptr, "4321\n", ""},
      {"no port file", "1-1.2", nullptr, nullptr, block(1, "1-1.2", "0")},
      {"EC25 without its AT port", "1-1.6", nullptr, "4321\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(with_modems({"ec25", "e3276", "rm520n-pcie"}));
    box.add_usb_modem("1-1.5", "2c7c", "0125", ec25);
    // This EC25 has interface 2 but no tty on it. The modem is recognised and still gets no block.
    box.add_usb_modem("1-1.6", "2c7c", "0125", {{0, "ttyUSB8"}, {1, "ttyUSB9"}, {2, ""}});
    box.write("/etc/config/tarnmodem",
              std::string("\nconfig global 'global'\n\toption usbnode '") + c.usbnode + "'\n");
    // The optional files are written just for the cases that name them. The sandbox is new in each
    // round, so none is left from the round before.
    if (c.build_in) box.write("/proc/tarn-hw-info/build-in-modem", std::string(c.build_in) + "\n");
    if (c.port_file) box.write("/tmp/sms_manager_port", c.port_file);
    RunResult r = box.run({"tarn_modem", "sms-config"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.expected, r.out);
  }
}

// The command line refuses an empty bus list before it gets here.
TEST(SmsConfig, EmptyBusListPrintsNothing) {
  Sandbox box;
  box.write("/proc/tarn-hw-info/usb-port", "\n");
  // The function is called in this process and prints to stdout, so its output has to be captured
  // here.
  testing::internal::CaptureStdout();
  EXPECT_EQ(0, generic_sms_cfg());
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// The radios are asked in the order CREG, CEREG, C5GREG, and the first with status 1 (home) or 5
// (roaming) ends the asking. The storage command is sent even when none is registered. The result
// is 0 if a radio is registered and the storage command is accepted, otherwise -1.
TEST(SmsEnvCheck, RegisteredOnAnyRadioAndStorageSelectable) {
  const std::string not_registered = "\r\n+CREG: 0,2\r\n\r\nOK\r\n";
  struct Case {
    const char* what;
    std::string creg, cereg, c5greg, cpms;  // "": not asked
    int expected;
    std::vector<std::string> commands;
  };
  const std::string ok = "\r\nOK\r\n", error = "\r\nERROR\r\n";
  const std::string cpms = "AT+CPMS=\"ME\",\"ME\",\"ME\"";
  const Case cases[] = {
      {"EC25 at home", "\r\n+CREG: 0,1\r\n\r\nOK\r\n", "", "", ok, 0, {"AT+CREG?", cpms}},
      {"roaming on LTE only", not_registered, "\r\n+CEREG: 0,5\r\n\r\nOK\r\n", "", ok, 0,
       {"AT+CREG?", "AT+CEREG?", cpms}},
      {"RM520N on 5G only", not_registered, "\r\n+CEREG: 0,0\r\n\r\nOK\r\n",
       "\r\n+C5GREG: 0,1\r\n\r\nOK\r\n", ok, 0, {"AT+CREG?", "AT+CEREG?", "AT+C5GREG?", cpms}},
      {"location fields after the status do not match", "\r\n+CREG: 2,1,\"A4E3\",\"2A44C0D\",7\r\n\r\nOK\r\n",
       not_registered, error, ok, -1, {"AT+CREG?", "AT+CEREG?", "AT+C5GREG?", cpms}},
      {"registered but no OK", "\r\n+CREG: 0,1\r\n\r\nERROR\r\n", not_registered, error, ok, -1,
       {"AT+CREG?", "AT+CEREG?", "AT+C5GREG?", cpms}},
      {"storage not selectable", "\r\n+CREG: 0,1\r\n\r\nOK\r\n", "", "",
       "\r\n+CMS ERROR: 302\r\n", -1, {"AT+CREG?", cpms}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ec25Sandbox s;
    // The first element is a spelled-out pair because the list takes its type from it; the braces
    // after it have none of their own. That type holds a const char*, hence the c_str().
    for (const auto& [command, reply] : {std::pair{"AT+CREG?", c.creg}, {"AT+CEREG?", c.cereg},
                                         {"AT+C5GREG?", c.c5greg}, {cpms.c_str(), c.cpms}})
      if (!reply.empty()) s.sim.set_reply(command, reply);
    EXPECT_EQ(c.expected, common_sms_env_check("1-1.2", modem_EC25));
    EXPECT_EQ(c.commands, s.sim.received_commands());
  }
}

// No device sits at 1-1.9, so there is no port to open, and the check has to fail although no
// simulator is running to answer it.
TEST(SmsEnvCheck, NoAtPortFailsWithoutAnExchange) {
  Sandbox box({"ec25"});
  EXPECT_EQ(-1, common_sms_env_check("1-1.9", modem_EC25));
}

}  // namespace
