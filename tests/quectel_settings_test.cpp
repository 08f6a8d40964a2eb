// Quectel model settings, AT passthrough, reboot and firmware upgrade: the pure helpers, the
// slots against the simulated modules, and the RPC handlers in process and through the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "modem/modem_table.h"
#include "platform/json.h"
#include "quectel/cells.h"
#include "quectel/handlers.h"
#include "quectel/settings.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Sandbox;
using tarn_test::SandboxOptions;
using Commands = std::vector<std::string>;

const char kEc25Bus[] = "1-1.2";
const char kPcieBus[] = "0000:01:00.0";

std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT));
  return text ? text.get() : "";
}

// The model line says EC25 whatever revision is passed, so tests that feed an EM05 revision show
// that the plan follows the revision and not the model line.
std::string ati(const std::string& revision) {
  return "\r\nQuectel\r\nEC25\r\nRevision: " + revision + "\r\n\r\nOK\r\n";
}

struct Call {
  int rc;
  std::string result;
};

// Runs a handler in process and keeps both channels of its answer, because they differ by handler:
// send_at_command mostly reports trouble inside the result object, set_upgrade through the return
// code. The args text must be valid JSON, since json_loads gives null otherwise and the handler
// would receive that.
Call call(int (*handler)(json_t*, json_t*), const std::string& args_text) {
  JsonPtr args(json_loads(args_text.c_str(), 0, nullptr));
  JsonPtr result(json_object());
  int rc = handler(args.get(), result.get());
  return {rc, dump(result.get())};
}

// Fake calls are logged by detached children; wait (bounded) for one containing text.
std::string await_fake_call(const Sandbox& box, const std::string& text) {
  // At most 300 rounds of 10 ms, about three seconds plus the time for reading the log. Running
  // out returns "", so the caller's EXPECT_EQ prints the call it missed.
  for (int i = 0; i < 300; ++i) {
    for (const std::string& line : box.fake_calls())
      if (line.find(text) != std::string::npos) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

bool has_fake_call(const Sandbox& box, const std::string& text) {
  for (const std::string& line : box.fake_calls())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// ---- pure helpers ---------------------------------------------------------------------------

TEST(DefaultBandCommand, FirstMatchingRevisionGivesThePlan) {
  struct Case {
    const char* revision;
    const char* command;  // nullptr: no plan
  };
  // The first three revisions share the start EC25AF but need two plans, 42000000000000381a for
  // the first two and 80a for the third, so a match on that shared start would be too short. The
  // strings keep the space and CR that parse_ati_revision leaves around the revision.
  const Case cases[] = {
      {" EC25AFFAR07A08M4G\r", "AT+QCFG=\"band\",0,42000000000000381a,0"},
      {" EC25AFXDR07A02M4G\r", "AT+QCFG=\"band\",0,42000000000000381a,0"},
      {" EC25AFAR05A04M4G\r", "AT+QCFG=\"band\",0,80a,0"},
      {" EC20CEHCLGR06A03M1G\r", "AT+QCFG=\"band\",0,1e200000095,0"},
      {" EC25EUXGAR08A05M1G\r", "AT+QCFG=\"band\",0,1a0080800c5,0"},
      {" EC25EFAR06A06M4G\r", "AT+QCFG=\"band\",0,1a0000800d5,0"},
      {" EP06ELAR04A05M4G\r",
       "AT+QCFG=\"band\",0,"
       "7e00000000000000000000000000000000000000000000ff000001a0880800d5,0"},
      {" EP06ALAR03A04M4G\r", "AT+QCFG=\"band\",0,2000000003300185a,0"},
      {" EC25AUGCR06A03M4G\r", "AT+QCFG=\"band\",0,80080000df,0"},
      {" EG25GGBR07A08M2G\r", "AT+QCFG=\"band\",0,1e00b0e18df,0"},
      {" RM520NGLAAR03A03M4G\r",
       "AT+QNWPREFCFG=\"nr5g_band\",1:2:3:5:7:8:12:13:14:18:20:25:26:28:29:30:38:40:41:48:66:"
       "70:71:75:76:77:78:79"},
      {" EM120KGLAUR02A07M4G\r",
       "AT+QNWPREFCFG=\"lte_band\",1:2:3:4:5:7:8:12:13:14:17:18:19:20:25:26:28:29:30:32:34:38:"
       "39:40:41:42:43:46:48:66:71"},
      {" EM160RGLAPR02A07M4G\r",
       "AT+QNWPREFCFG=\"lte_band\",1:2:3:4:5:7:8:12:13:14:17:18:19:20:25:26:28:29:30:32:34:38:"
       "39:40:41:42:43:46:48:66:71"},
      {" EM05GFAR07A07M1G\r", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    // A null result means no plan for this revision. It is replaced by "(none)" because
    // constructing a std::string from a null pointer is undefined, and the swap on both sides lets
    // one comparison cover both outcomes.
    const char* got = default_band_command(c.revision);
    EXPECT_EQ(std::string(got ? got : "(none)"), std::string(c.command ? c.command : "(none)"))
        << c.revision;
  }
}

TEST(AuthCode, NamesOfTheTableElseNone) {
  // Matching is exact, including case. An unknown name gives 0, the same as NONE, so the code does
  // not tell a misspelt name from a deliberate choice.
  const std::pair<const char*, int> cases[] = {
      {"NONE", 0}, {"PAP", 1}, {"CHAP", 2}, {"PAP/CHAP", 3}, {"pap", 0}, {"", 0}, {"MSCHAP", 0}};
  for (const auto& [name, code] : cases) EXPECT_EQ(auth_code(name), code) << name;
}

TEST(AtQuotable, RefusesWhatEndsAStringOrTheLine) {
  // Semicolons, commas and spaces pass because inside a quoted parameter they are plain text. A
  // quote would close the string, CR or LF would end the command. The NUL sample needs its length
  // of 5: built from the literal alone, the string would stop at "nul" and be accepted.
  const std::pair<std::string, bool> cases[] = {
      {"internet.telekom", true}, {"", true},          {"user@x.de; p,w", true},
      {"a\"b", false},            {"apn\r", false},    {"apn\nAT+QPOWD", false},
      {"tab\tbed", false},        {"del\x7f", false},  {std::string("nul\0x", 5), false},
  };
  for (const auto& [text, quotable] : cases) EXPECT_EQ(at_quotable(text), quotable) << text;
}

TEST(Cgpaddr, ContextTwoNeedsAnAddress) {
  const std::pair<const char*, bool> cases[] = {
      // EP06: IMS context 2 up.
      {"\r\n+CGPADDR: 1,\"10.64.12.34\"\r\n+CGPADDR: 2,\"10.1.2.3\"\r\n\r\nOK\r\n", true},
      {"\r\n+CGPADDR: 1,\"10.64.12.34\"\r\n+CGPADDR: 2,\"\"\r\n\r\nOK\r\n", false},
      {"\r\n+CGPADDR: 1,\"10.64.12.34\"\r\n\r\nOK\r\n", false},
      {"\r\n+CGPADDR: 2,0.0.0.0\r\n\r\nOK\r\n", false},
  };
  for (const auto& [reply, has] : cases) EXPECT_EQ(cgpaddr_context2_has_address(reply), has);
}

// ---- slots ----------------------------------------------------------------------------------

connection_settings settings(int apn_use, const char* apn, const char* user = "",
                             const char* password = "", const char* auth = "NONE") {
  // apn_use doubles as the context number in the command: 2 gives AT+QICSGP=2, and 0 makes the
  // slots return success without sending. The default arguments fit the cases that need just an
  // APN.
  connection_settings s;
  s.apn_use = apn_use;
  s.apn = apn;
  s.username = user;
  s.password = password;
  s.auth = auth;
  return s;
}

TEST(QuectelContextSettings, CommandsSentAndRefusedValues) {
  using Slot = int (*)(Bus, Desc, connection_settings);
  struct Case {
    const char* what;
    Slot slot;
    connection_settings settings;
    int rc;
    Commands sent;
  };
  // Refused values return -1 with an empty command list, which shows that the check comes before
  // sending. Without it web","IP would add a parameter of its own and CR LF would start AT+QPOWD
  // as a second command. An unknown auth name is not refused: it goes out as 0.
  const Case cases[] = {
      {"apn", quectel_set_apn, settings(1, "internet.telekom"), 0,
       {"AT+CGDCONT=1,\"IPV4V6\",\"internet.telekom\""}},
      {"auth PAP/CHAP", quectel_set_auth, settings(2, "web", "u", "p w", "PAP/CHAP"), 0,
       {"AT+QICSGP=2,2,\"web\",\"u\",\"p w\",3"}},
      {"auth PAP", quectel_set_auth, settings(1, "web", "u", "p", "PAP"), 0,
       {"AT+QICSGP=1,2,\"web\",\"u\",\"p\",1"}},
      {"auth CHAP", quectel_set_auth, settings(1, "web", "u", "p", "CHAP"), 0,
       {"AT+QICSGP=1,2,\"web\",\"u\",\"p\",2"}},
      {"auth unknown", quectel_set_auth, settings(1, "web", "u", "p", "MSCHAPv2"), 0,
       {"AT+QICSGP=1,2,\"web\",\"u\",\"p\",0"}},
      {"apn_use 0", quectel_set_apn, settings(0, "web"), 0, {}},
      {"apn_use 0 auth", quectel_set_auth, settings(0, "web"), 0, {}},
      {"apn quote", quectel_set_apn, settings(1, "web\",\"IP"), -1, {}},
      {"apn CR LF", quectel_set_apn, settings(1, "web\"\r\nAT+QPOWD\r\n"), -1, {}},
      {"auth apn LF", quectel_set_auth, settings(1, "web\n"), -1, {}},
      {"user quote", quectel_set_auth, settings(1, "web", "u\"", "p"), -1, {}},
      {"password CR", quectel_set_auth, settings(1, "web", "u", "p\rAT+QPOWD"), -1, {}},
      {"password control", quectel_set_auth, settings(1, "web", "u", "p\x1b"), -1, {}},
  };
  tarn_test::Ec25Sandbox s;
  for (const Case& c : cases) {
    s.sim.clear_received();
    EXPECT_EQ(c.slot(kEc25Bus, modem_EC25, c.settings), c.rc) << c.what;
    EXPECT_EQ(s.sim.received_commands(), c.sent) << c.what;
  }
}

TEST(QuectelContextSettings, ModemRefusalAndMissingPort) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_prefix_reply("AT+CGDCONT=", "\r\nERROR\r\n");
  EXPECT_EQ(quectel_set_apn(kEc25Bus, modem_EC25, settings(1, "web")), -1);
  EXPECT_EQ(quectel_set_auth("1-1.9", modem_EC25, settings(1, "web")), -2);
}

TEST(QuectelSetSlot, OnlyADecimalNumberIsSent) {
  struct Case {
    std::string slot;
    int rc;
    Commands sent;
  };
  // The slot goes into the command without quotes, so at_quotable would not be enough: "1;+QPOWD"
  // would pass it yet append a second command. Digits alone are accepted, and the 24 ones show a
  // length limit as well.
  const Case cases[] = {
      {"2", 0, {"AT+QUIMSLOT=2"}},
      {"", -1, {}},
      {"-1", -1, {}},
      {"1;+QPOWD", -1, {}},
      {"1\r\nAT+QPOWD", -1, {}},
      {" 1", -1, {}},
      {std::string(24, '1'), -1, {}},  // would not fit the command buffer
  };
  tarn_test::Ec25Sandbox s;
  s.sim.set_prefix_reply("AT+QUIMSLOT=", "\r\nOK\r\n");
  for (const Case& c : cases) {
    s.sim.clear_received();
    EXPECT_EQ(quectel_set_slot(kEc25Bus, modem_EC25, c.slot), c.rc) << c.slot;
    EXPECT_EQ(s.sim.received_commands(), c.sent) << c.slot;
  }
  s.sim.set_prefix_reply("AT+QUIMSLOT=", "\r\nERROR\r\n");
  // Here a refusal by the modem is -2 and a missing port -1, whereas quectel_set_auth gives -2 for
  // a missing port.
  EXPECT_EQ(quectel_set_slot(kEc25Bus, modem_EC25, "1"), -2);
  EXPECT_EQ(quectel_set_slot("1-1.9", modem_EC25, "1"), -1);
}

TEST(QuectelDefaultBand, RevisionPicksThePlanOrNone) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_reply("ATI", ati("EC25EUXGAR08A05M1G"));
  std::string response;
  EXPECT_EQ(quectel_set_default_band(kEc25Bus, modem_EC25, response), 0);
  EXPECT_EQ(response, "\r\nOK\r\n");
  EXPECT_EQ(s.sim.received_commands(),
            (Commands{"ATI", "AT+QCFG=\"band\",0,1a0080800c5,0"}));

  struct Case {
    const char* what;
    std::string ati_reply;
    int rc;
  };
  // An unknown revision is -3; a reply without a revision and a failed ATI share -4. In these
  // three cases nothing follows ATI and response stays empty, so the modem's bands are left as
  // they were.
  const Case failures[] = {
      {"no plan", ati("EM05GFAR07A07M1G"), -3},
      {"no revision", "\r\nQuectel\r\nEC25\r\n\r\nOK\r\n", -4},
      {"ATI not OK", "\r\nERROR\r\n", -4},
  };
  for (const Case& c : failures) {
    s.sim.clear_received();
    s.sim.set_reply("ATI", c.ati_reply);
    response.clear();
    EXPECT_EQ(quectel_set_default_band(kEc25Bus, modem_EC25, response), c.rc) << c.what;
    EXPECT_EQ(response, "") << c.what;
    EXPECT_EQ(s.sim.received_commands(), Commands{"ATI"}) << c.what;
  }

  s.sim.set_reply("ATI", ati("EC25EFAR06A06M4G"));
  s.sim.set_prefix_reply("AT+QCFG=", "\r\nERROR\r\n");
  // A refused plan is -4 too, but this time response holds the modem's text, which tells it apart
  // from a failed ATI.
  EXPECT_EQ(quectel_set_default_band(kEc25Bus, modem_EC25, response), -4);
  EXPECT_EQ(response, "\r\nERROR\r\n");
  EXPECT_EQ(quectel_set_default_band("1-1.9", modem_EC25, response), -1);
}

TEST(QuectelDebugInfo, VendorCommandsByModel) {
  Sandbox box(SandboxOptions{{"ec25", "rm520n-pcie"}});
  tarn_sim::SimModem& ec25 = box.start_sim("ec25", {"/dev/ttyUSB2"});
  tarn_sim::SimModem& rm520n = box.start_sim("rm520n", {"/dev/mhi_DUN"});

  JsonPtr list(json_array());
  // The PCIe RM520N is asked two questions, the EC25 four, because the EC25 gets two AT+QCFG
  // queries first. Answers are stored raw, with their CR LF, next to the command.
  EXPECT_EQ(quectel_get_debug_info(kPcieBus, modem_PCIE_RM520N, list.get()), 0);
  EXPECT_EQ(rm520n.received_commands(), (Commands{"AT+QCAINFO", "AT+CEREG?"}));
  EXPECT_EQ(dump(list.get()),
            R"([{"cmd":"AT+QCAINFO","result":"\r\n+QCAINFO: \"PCC\",627264,12,\"NR5G BAND 78\",)"
            R"(501\r\n\r\nOK\r\n"},{"cmd":"AT+CEREG?","result":"\r\n+CEREG: 0,1\r\n\r\nOK\r\n"}])");

  list.reset(json_array());
  EXPECT_EQ(quectel_get_debug_info(kEc25Bus, modem_EC25, list.get()), 0);
  EXPECT_EQ(ec25.received_commands(), (Commands{"AT+QCFG=\"nwscanmode\"", "AT+QCFG=\"band\"",
                                                "AT+QCAINFO", "AT+CEREG?"}));
  EXPECT_EQ(json_array_size(list.get()), 4u);

  box.stop_sims();
  list.reset(json_array());
  EXPECT_EQ(quectel_get_debug_info(kEc25Bus, modem_EC25, list.get()), -1);
  EXPECT_EQ(dump(list.get()), "[]");
}

TEST(Ep06SmsEnvCheck, StorageThenContextTwoAddress) {
  struct Case {
    const char* what;
    const char* cpms;
    const char* cgpaddr;
    int rc;
  };
  // Each failing case breaks a single condition: "no ME storage" has a good context 2 address, and
  // "CGPADDR not OK" carries an address but ends in ERROR. So -1 can be traced to that one
  // condition.
  const Case cases[] = {
      {"usable", "\r\n+CPMS: 0,255,0,255,0,255\r\n\r\nOK\r\n",
       "\r\n+CGPADDR: 1,\"10.64.12.34\"\r\n+CGPADDR: 2,\"10.1.2.3\"\r\n\r\nOK\r\n", 0},
      {"context 2 empty", "\r\n+CPMS: 0,255,0,255,0,255\r\n\r\nOK\r\n",
       "\r\n+CGPADDR: 1,\"10.64.12.34\"\r\n+CGPADDR: 2,\"\"\r\n\r\nOK\r\n", -1},
      {"no context 2", "\r\n+CPMS: 0,255,0,255,0,255\r\n\r\nOK\r\n",
       "\r\n+CGPADDR: 1,\"10.64.12.34\"\r\n\r\nOK\r\n", -1},
      {"CGPADDR not OK", "\r\n+CPMS: 0,255,0,255,0,255\r\n\r\nOK\r\n",
       "\r\n+CGPADDR: 2,\"10.1.2.3\"\r\n\r\nERROR\r\n", -1},
      {"no ME storage", "\r\n+CME ERROR: 302\r\n",
       "\r\n+CGPADDR: 2,\"10.1.2.3\"\r\n\r\nOK\r\n", -1},
  };
  tarn_test::Ec25Sandbox s;
  for (const Case& c : cases) {
    s.sim.set_reply("AT+CPMS=\"ME\",\"ME\",\"ME\"", c.cpms);
    s.sim.set_reply("AT+CGPADDR", c.cgpaddr);
    EXPECT_EQ(ep06_sms_env_check(kEc25Bus, modem_EP06), c.rc) << c.what;
  }
  s.sim.clear_received();
  s.sim.set_reply("AT+CPMS=\"ME\",\"ME\",\"ME\"", "\r\nERROR\r\n");
  EXPECT_EQ(ep06_sms_env_check(kEc25Bus, modem_EP06), -1);
  EXPECT_EQ(s.sim.received_commands(), Commands{"AT+CPMS=\"ME\",\"ME\",\"ME\""});
  EXPECT_EQ(ep06_sms_env_check("1-1.9", modem_EP06), -1);
}

// ---- send_at_command ------------------------------------------------------------------------

std::string at_args(const std::string& bus, const std::string& port,
                    const std::string& command) {
  JsonPtr args(json_object());
  json_object_set_new(args.get(), "bus", json_string(bus.c_str()));
  json_object_set_new(args.get(), "port", json_string(port.c_str()));
  json_object_set_new(args.get(), "command", json_string(command.c_str()));
  return dump(args.get());
}

TEST(SendAtCommand, LengthPortAndPlainCommands) {
  struct Case {
    const char* what;
    std::string args;
    std::string result;
    Commands sent;
  };
  // Length counts the whole command: "AT" plus 254 letters is 256 and passes, one more gives -2.
  // The port has to be the modem's own node; "/dev/ttyUSB2/../../etc/passwd" begins with that
  // node, so comparing the start would not be enough. Missing fields and an unknown bus give an
  // empty object and no code.
  const Case cases[] = {
      {"plain", at_args(kEc25Bus, "/dev/ttyUSB2", "AT+CSQ"),
       R"({"response":"\r\n+CSQ: 24,99\r\n\r\nOK\r\n"})", {"AT+CSQ"}},
      {"modem error still answers", at_args(kEc25Bus, "/dev/ttyUSB2", "AT+NOPE"),
       R"({"response":"\r\nERROR\r\n"})", {"AT+NOPE"}},
      // Passes the length check; the serial channel's own limit then refuses it.
      {"256 characters", at_args(kEc25Bus, "/dev/ttyUSB2", "AT" + std::string(254, 'X')), "{}",
       {}},
      {"257 characters", at_args(kEc25Bus, "/dev/ttyUSB2", "AT" + std::string(255, 'X')),
       R"({"err_code":-2,"err_msg":"The command too long"})", {}},
      {"another modem's port", at_args(kEc25Bus, "/dev/ttyS0", "AT+CSQ"),
       R"({"err_code":-1})", {}},
      {"path through a node", at_args(kEc25Bus, "/dev/ttyUSB2/../../etc/passwd", "AT"),
       R"({"err_code":-1})", {}},
      {"no port", R"({"bus":"1-1.2","command":"AT"})", "{}", {}},
      {"no command", R"({"bus":"1-1.2","port":"/dev/ttyUSB2"})", "{}", {}},
      {"no modem", at_args("1-1.9", "/dev/ttyUSB2", "AT"), "{}", {}},
  };
  tarn_test::Ec25Sandbox s;
  for (const Case& c : cases) {
    s.sim.clear_received();
    Call r = call(send_at_command, c.args);
    EXPECT_EQ(r.rc, 0) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(s.sim.received_commands(), c.sent) << c.what;
  }
}

TEST(SendAtCommand, DefaultBandWords) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_reply("ATI", ati("EC25EUXGAR08A05M1G"));
  // The word default_band is not sent to the modem: the handler runs the band plan slot, which
  // asks ATI and then sends the plan. Auto below takes the same way.
  Call r = call(send_at_command, at_args(kEc25Bus, "/dev/ttyUSB2", "default_band"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.result, R"({"response":"\r\nOK\r\n"})");
  EXPECT_EQ(s.sim.received_commands(), (Commands{"ATI", "AT+QCFG=\"band\",0,1a0080800c5,0"}));

  // An EM05G on the same bus: no plan for its revision.
  s.box.remove_modem(kEc25Bus);
  s.box.add_usb_modem(kEc25Bus, "2c7c", "030e",
                      {{0, "ttyUSB0"}, {1, "ttyUSB1"}, {2, "ttyUSB2"}, {3, "ttyUSB3"}});
  s.sim.set_reply("ATI", ati("EM05GFAR07A07M1G"));
  s.sim.clear_received();
  r = call(send_at_command, at_args(kEc25Bus, "/dev/ttyUSB2", "Auto"));
  // The slot's -3 comes through as the return code, while the response key is still set, to an
  // empty text. Plain commands return 0 even on a modem error.
  EXPECT_EQ(r.rc, -3);
  EXPECT_EQ(r.result, R"({"response":""})");
  EXPECT_EQ(s.sim.received_commands(), Commands{"ATI"});
}

TEST(SendAtCommand, AutoIsAPlainCommandWithoutTheSlot) {
  Sandbox box(SandboxOptions{{"e3276"}});
  tarn_sim::SimModem& sim = box.start_sim("e3276", {"/dev/ttyUSB1"});
  // The E3276 record has no band plan slot, so the word goes out literally. The response starts
  // with "Auto\r" because this simulated module echoes the command.
  Call r = call(send_at_command, at_args("1-1.3", "/dev/ttyUSB1", "Auto"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.result, R"({"response":"Auto\r\r\nERROR\r\n"})");
  EXPECT_EQ(sim.received_commands(), Commands{"Auto"});
}

TEST(SendAtCommand, PcieModuleAnswersOnItsDunNode) {
  Sandbox box(SandboxOptions{{"rm520n-pcie"}});
  tarn_sim::SimModem& sim = box.start_sim("rm520n", {"/dev/mhi_DUN"});
  Call r = call(send_at_command, at_args(kPcieBus, "/dev/mhi_DUN", "AT+CEREG?"));
  EXPECT_EQ(r.result, R"({"response":"\r\n+CEREG: 0,1\r\n\r\nOK\r\n"})");
  r = call(send_at_command, at_args(kPcieBus, "/dev/ttyUSB2", "AT+CEREG?"));
  EXPECT_EQ(r.result, R"({"err_code":-1})");
  EXPECT_EQ(sim.received_commands(), Commands{"AT+CEREG?"});

  // The band plan goes through the module's own channel too.
  sim.clear_received();
  r = call(send_at_command, at_args(kPcieBus, "/dev/mhi_DUN", "default_band"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.result, R"({"response":"\r\nOK\r\n"})");
  EXPECT_EQ(sim.received_commands(),
            (Commands{"ATI",
                      "AT+QNWPREFCFG=\"nr5g_band\",1:2:3:5:7:8:12:13:14:18:20:25:26:28:29:30:38:"
                      "40:41:48:66:70:71:75:76:77:78:79"}));
}

// Where the platform serves the module's AT port, the tty cannot be opened: ATI and the plan
// both reach the "AT" service.
TEST(SendAtCommand, PcieBandPlanThroughThePlatformService) {
  SandboxOptions options({"rm520n-pcie"});
  options.pcie_bus = kPcieBus;
  Sandbox box(options);
  // One canned answer serves both calls: it supplies the revision for ATI, and its OK lets the
  // plan count as accepted. That is why the final response contains the revision text.
  box.set_ubus_reply("AT", "get_result",
                     R"({"data": "\r\nRevision: RM520NGLAAR03A03M4G\r\n\r\nOK\r\n"})");
  Call r = call(send_at_command, at_args(kPcieBus, "/dev/mhi_DUN", "default_band"));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.result, R"({"response":"\r\nRevision: RM520NGLAAR03A03M4G\r\n\r\nOK\r\n"})");
  EXPECT_EQ(box.fake_calls(),
            (Commands{R"(ubus [-t] [6] [call] [AT] [get_result] [{"cmd": "ATI"}])",
                      R"(ubus [-t] [6] [call] [AT] [get_result] [{"cmd": "AT+QNWPREFCFG=\"nr5g_band\",)"
                      R"(1:2:3:5:7:8:12:13:14:18:20:25:26:28:29:30:38:40:41:48:66:70:71:75:76:77:)"
                      R"(78:79"}])"}));
}

TEST(SendAtCommand, ThroughTheRpcHost) {
  tarn_test::Ec25Sandbox s;
  tarn_test::RunResult r = s.box.run({"tarn_modem_rpc", "call", "send_at_command"},
                                     at_args(kEc25Bus, "/dev/ttyUSB2", "AT+CSQ"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"response\": \"\\r\\n+CSQ: 24,99\\r\\n\\r\\nOK\\r\\n\"}\n");
}

// ---- get_cells_info -------------------------------------------------------------------------

TEST(GetCellsInfoRpc, CellsOfTheSlotOrErrCode) {
  tarn_test::Ec25Sandbox s;
  // The expectation is taken from the slot itself, so the test checks that the handler passes the
  // cells on unchanged. An empty list would make that comparison worthless, hence the two asserts.
  JsonPtr expected(json_array());
  ASSERT_EQ(quectel_get_cells_info(kEc25Bus, modem_EC25, expected.get()), 0);
  ASSERT_GT(json_array_size(expected.get()), 0u);
  EXPECT_EQ(call(get_cells_info, R"({"bus":"1-1.2"})").result,
            "{\"cells\":" + dump(expected.get()) + "}");
  EXPECT_EQ(call(get_cells_info, R"({"bus":"1-1.9"})").result, R"({"err_code":-1})");
  EXPECT_EQ(call(get_cells_info, "{}").result, R"({"err_code":-1})");
  // The slot's own failure: no AT port behind interface 2.
  s.box.remove_modem(kEc25Bus);
  // Same bus and modem, but just interfaces 0 and 1, so no AT port is found and the slot's -2
  // comes through as err_code. An unknown or missing bus is -1.
  s.box.add_usb_modem(kEc25Bus, "2c7c", "0125", {{0, "ttyUSB0"}, {1, "ttyUSB1"}});
  EXPECT_EQ(call(get_cells_info, R"({"bus":"1-1.2"})").result, R"({"err_code":-2})");
}

// ---- reboot_modem ---------------------------------------------------------------------------

TEST(RebootShellLine, SmsGatewayAndInitByRecord) {
  // Copies of the EC25 record isolate the two parts of the line: clearing features drops the
  // gateway restart, clearing init drops "tarn_modem init". The shared record stays unchanged for
  // the other tests.
  modem_desc init_only = modem_EC25;
  init_only.features = 0;
  modem_desc sms_only = modem_EC25;
  sms_only.init = nullptr;
  // The line sleeps three seconds longer than reboot_wait: 10 gives "sleep 13".
  sms_only.reboot_wait = 10;
  struct Case {
    const char* what;
    const modem_desc& desc;
    const char* line;
  };
  // The gateway is stopped before the wait and started before init runs. The text is compared
  // exactly, including the leading space when there is no gateway part. A record with neither part
  // gives an empty line, so there is nothing to run.
  const Case cases[] = {
      {"EC25", modem_EC25,
       "/etc/init.d/smstools3 stop; sleep 35; /etc/init.d/smstools3 start;tarn_modem init;"},
      {"PCIe RM520N", modem_PCIE_RM520N,
       "/etc/init.d/smstools3 stop; sleep 35; /etc/init.d/smstools3 start;tarn_modem init;"},
      {"init only", init_only, " sleep 35; tarn_modem init;"},
      {"SMS only", sms_only, "/etc/init.d/smstools3 stop; sleep 13; /etc/init.d/smstools3 start;"},
      {"E3276", modem_E3276, ""},
      {"UNKNOW", modem_UNKNOW, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(reboot_shell_line(c.desc), c.line) << c.what;
}

// sleep and tarn_modem on the sandbox PATH as logging fakes that return at once: the reboot's
// background line then runs through within the test and leaves nothing behind.
void install_quick_fakes(Sandbox& box) {
  // The script finds the sandbox root from its own path and appends one line per call with the
  // arguments in brackets, the form the other fakes log. Appending keeps the order of the calls; a
  // real sleep would hold the line for 35 seconds.
  for (const std::string name : {"sleep", "tarn_modem"}) {
    box.write("/bin/" + name,
              "#!/bin/sh\n"
              "root=$(cd \"$(dirname \"$0\")/..\" && pwd -P)\n"
              "line=" + name + "\n"
              "for a in \"$@\"; do line=\"$line [$a]\"; done\n"
              "printf '%s\\n' \"$line\" >> \"$root/tmp/fake-calls.log\"\n");
    chmod(box.path("/bin/" + name).c_str(), 0755);
  }
}

// The fake calls once at least count have been logged (bounded wait).
Commands wait_for_calls(const Sandbox& box, size_t count) {
  // Gives up after about ten seconds and returns what is logged so far. More than count calls may
  // come back, so the callers compare the whole list.
  for (int i = 0; i < 1000 && box.fake_calls().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return box.fake_calls();
}

// The power cycle runs beside the background line, so its place among the logged calls is not
// fixed. Taking it out leaves a list whose order can be compared.
Commands without(Commands calls, const std::string& call) {
  calls.erase(std::remove(calls.begin(), calls.end(), call), calls.end());
  return calls;
}

const Commands kGatewayRestart = {"/etc/init.d/smstools3 [stop]", "sleep [35]",
                                  "/etc/init.d/smstools3 [start]", "tarn_modem [init]"};

TEST(RebootModem, PowerCycleOrModuleCommand) {
  // E3276: no reboot slot and no background line; hw_reboot still power-cycles.
  {
    Sandbox box(SandboxOptions{{"e3276"}});
    Call r = call(reboot_modem, R"({"bus":"1-1.3","hw_reboot":true})");
    EXPECT_EQ(r.result, R"({"wait_time":32})");
    EXPECT_EQ(box.fake_calls(), Commands{"/usr/sbin/tarn-usb-power [1-1.3] [1]"});
    box.clear_fake_calls();
    // A string "true" is not a JSON true and does not ask for a power cycle. The request then
    // falls to the reboot slot, which this record lacks, giving -2.
    EXPECT_EQ(call(reboot_modem, R"({"bus":"1-1.3","hw_reboot":"true"})").result,
              R"({"err_code":-2})");
    EXPECT_EQ(box.fake_calls(), Commands{});
  }
  // PCIe RM520N: power-cycled instead of "AT+QPOWD", beside the background line.
  {
    Sandbox box(SandboxOptions{{"rm520n-pcie"}});
    install_quick_fakes(box);
    tarn_sim::SimModem& sim = box.start_sim("rm520n", {"/dev/mhi_DUN"});
    Call r = call(reboot_modem, R"({"bus":"0000:01:00.0"})");
    EXPECT_EQ(r.result, R"({"wait_time":32})");
    const std::string power = "/usr/sbin/tarn-usb-power [0000:01:00.0] [1]";
    // hw_reboot was left out of the request, and the module is power-cycled all the same; that is
    // the fifth call waited for, next to the four of kGatewayRestart.
    Commands calls = wait_for_calls(box, kGatewayRestart.size() + 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), power), 1);
    EXPECT_EQ(without(calls, power), kGatewayRestart);
    EXPECT_EQ(sim.received_commands(), Commands{});
  }
  // EC25: "AT+QPOWD"; a refusal gives the slot's -2, and the line still runs.
  {
    tarn_test::Ec25Sandbox s;
    install_quick_fakes(s.box);
    EXPECT_EQ(call(reboot_modem, R"({"bus":"1-1.2","hw_reboot":false})").result,
              R"({"wait_time":32})");
    EXPECT_EQ(s.sim.received_commands(), Commands{"AT+QPOWD"});
    EXPECT_EQ(wait_for_calls(s.box, kGatewayRestart.size()), kGatewayRestart);

    // The log is cleared after the four calls have been seen, so no late one from the first reboot
    // can count for the second.
    s.box.clear_fake_calls();
    s.sim.set_reply("AT+QPOWD", "\r\nERROR\r\n");
    EXPECT_EQ(call(reboot_modem, R"({"bus":"1-1.2"})").result, R"({"err_code":-2})");
    EXPECT_EQ(wait_for_calls(s.box, kGatewayRestart.size()), kGatewayRestart);

    s.box.clear_fake_calls();
    EXPECT_EQ(call(reboot_modem, R"({"bus":"1-1.9"})").result, R"({"err_code":-1})");
    EXPECT_EQ(call(reboot_modem, "{}").result, R"({"err_code":-1})");
    EXPECT_EQ(s.box.fake_calls(), Commands{});
  }
}

// ---- set_upgrade ----------------------------------------------------------------------------

std::string upgrade_args(const std::string& type, const std::string& current,
                         const std::string& target) {
  JsonPtr args(json_object());
  // The values hold a space, an ampersand, a semicolon, quotes, backquotes and $(...). A shell
  // would split or expand them, so their arrival unchanged shows that they are passed as separate
  // arguments.
  auto set = [&](const char* key, const std::string& value) {
    json_object_set_new(args.get(), key, json_string(value.c_str()));
  };
  set("modem_url", "http://fw.example/ec25.zip?a=1&b=2");
  set("target_version", target);
  set("current_version", current);
  set("firmware_upload", "/tmp/fw dir/ec25.zip");
  set("hash_type", "md5");
  set("hash_value", "$(reboot); `id` 'x'");
  set("upgrade_type", type);
  return dump(args.get());
}

const char kCurrent[] = "EC25EFAR06A06M4G_01.001.01.001";
const char kTarget[] = "EC25EFAR06A07M4G_01.002.01.002";

TEST(SetUpgrade, RefusalsAndTheArgumentVector) {
  SandboxOptions options{{"ec25"}};
  // The request names no bus: set_upgrade asks the built-in modem for its version, so the sandbox
  // has to name one.
  options.build_in_modem = kEc25Bus;
  Sandbox box(options);

  // The built-in modem cannot be asked: no module behind its AT port.
  EXPECT_EQ(call(set_upgrade, upgrade_args("full", kCurrent, kTarget)).rc, -4);

  tarn_sim::SimModem& sim = box.start_sim("ec25", {"/dev/ttyUSB2"});
  struct Case {
    const char* what;
    std::string args;
    int rc;
  };
  // A delta from a version other than the modem's is -4, and a target that is already installed is
  // -2. The 500 letters exceed the 512 bytes that upgrade_argv allows, which gives -5 like a
  // missing field.
  const Case cases[] = {
      {"missing field", R"({"modem_url":"u","target_version":"t","current_version":"c",)"
                        R"("firmware_upload":"f","hash_type":"md5","hash_value":"h"})",
       -5},
      {"delta from another version", upgrade_args("delta_ota", "EC25EFAR06A05M4G", kTarget), -4},
      {"already there", upgrade_args("full", kCurrent, kCurrent), -2},
      {"too long together", upgrade_args("full", kCurrent, std::string(500, 'v')), -5},
  };
  // Three of the four cases ask the modem for its version, hence three AT+QGMR below; the earlier
  // call came before the simulator was running.
  for (const Case& c : cases) EXPECT_EQ(call(set_upgrade, c.args).rc, c.rc) << c.what;
  EXPECT_FALSE(has_fake_call(box, "modem_upgrade_check"));
  // The missing field is found before the modem is asked.
  EXPECT_EQ(sim.received_commands(), Commands(3, "AT+QGMR"));

  Call r = call(set_upgrade, upgrade_args("delta_ota", kCurrent, kTarget));
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.result, "{}");
  // The program is started detached, so the log has to be polled. The order is file, URL, target,
  // hash type, hash value, upgrade type; current_version is checked but not handed over.
  EXPECT_EQ(await_fake_call(box, "modem_upgrade_check"),
            "/usr/bin/modem_upgrade_check [/tmp/fw dir/ec25.zip] "
            "[http://fw.example/ec25.zip?a=1&b=2] [EC25EFAR06A07M4G_01.002.01.002] [md5] "
            "[$(reboot); `id` 'x'] [delta_ota]");

  // A stock router has no upgrade program: nothing started is no success.
  box.remove("/usr/bin/modem_upgrade_check");
  EXPECT_EQ(call(set_upgrade, upgrade_args("delta_ota", kCurrent, kTarget)).rc, -1);

  // A listed upgrade process wins over everything else.
  box.write("/etc/fake-ps.txt",
            "  PID USER       VSZ STAT COMMAND\n 4242 root      1200 S    "
            "/bin/sh /usr/bin/modem_upgrade_check /tmp/fw.zip\n");
  sim.clear_received();
  // An empty request would be refused for its missing fields, so -3 proves that the process list
  // is looked at before the fields and the modem.
  EXPECT_EQ(call(set_upgrade, "{}").rc, -3);
  EXPECT_EQ(sim.received_commands(), Commands{});
}

TEST(UpgradeArgv, SixValuesUnchangedWithinTheirRoom) {
  upgrade_request request{"u", "t", "c", "f", "md5", "h", "full"};
  EXPECT_EQ(upgrade_argv(request),
            (Commands{"/usr/bin/modem_upgrade_check", "f", "u", "t", "md5", "h", "full"}));
  // Six values with their separators: exactly 512 bytes fit, one more does not.
  request.modem_url = std::string(512 - 6 - (1 + 1 + 3 + 1 + 4), 'x');
  // The other five values take 10 bytes and the separators 6, so a URL of 496 letters makes
  // exactly 512. One more letter gives no vector at all, and not a shortened one.
  EXPECT_TRUE(upgrade_argv(request).has_value());
  request.modem_url += 'x';
  EXPECT_FALSE(upgrade_argv(request).has_value());
}

}  // namespace
