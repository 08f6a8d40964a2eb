// The APN database and custom APN sets, the automatic connection ("tarn_modem -B 1-1.2
// connect-auto" on the EC25 sandbox, netifd played by the fake ubus), and the handlers that
// start and stop it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "netconfig/apn_db.h"
#include "netconfig/connect_auto_run.h"
#include "platform/fd.h"
#include "platform/json.h"
#include "platform/uci.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Ec25Sandbox;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using Calls = std::vector<std::string>;

const char kDatabase[] = "/var/run/modem/apn-config.json";
// The fakes log a call as the program name followed by each argument in brackets, which keeps the
// argument boundaries visible.
const char kReload[] = "ubus [-t] [1] [call] [network] [reload]";

// Compact text lets whole JSON values be compared as strings. json_dumps returns memory the caller
// must free, which JsonText holds, and null on failure, which becomes "".
std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT));
  return text ? text.get() : "";
}

// A file that cannot be opened gives an empty string. parse() then returns null, so a test that
// needs the fixture should check the parsed value before using it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/tests/data/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns null when the text is not valid JSON; otherwise the pointer owns the new value.
JsonPtr parse(const std::string& text) { return JsonPtr(json_loads(text.c_str(), 0, nullptr)); }

// One "config <type> '<name>'" block of a UCI file, up to the next block.
std::string uci_block(const std::string& file, const std::string& header) {
  // The header should include the closing quote of the name: "config interface 'modem_1_1_2'" then
  // cannot match a longer name such as modem_1_1_2_4.
  size_t start = file.find(header);
  if (start == std::string::npos) return "";
  size_t end = file.find("\nconfig ", start);
  // The match begins at the newline before the next "config", and end + 1 keeps that newline. The
  // blank line between two blocks is therefore part of the result, which is why the expected texts
  // end in an extra "\n".
  return file.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// Passing a whole bracketed argument gives an exact match: "[network.interface.modem_1_1_2]" does
// not count the calls for modem_1_1_2_4.
Calls calls_containing(const Sandbox& box, const std::string& part) {
  Calls out;
  for (const std::string& line : box.fake_calls())
    if (line.find(part) != std::string::npos) out.push_back(line);
  return out;
}

// The result is borrowed from db and is valid only as long as db lives.
const json_t* telekom(const json_t* db, size_t index) {
  return json_array_get(json_object_get(db, "apn"), index);
}

// ---- database lookup

TEST(ApnDatabase, LookupByMccAndMnc) {
  JsonPtr db = parse(fixture("apn-config.json"));
  ASSERT_TRUE(db);
  const json_t* entries = json_object_get(db.get(), "apn");
  auto entry = [&](size_t i) { return dump(json_array_get(entries, i)); };
  // The result is 0 when at least one entry was added, and -2 when the database is usable but has
  // nothing for the operator. The MNC is passed with three digits even for a two-digit operator:
  // 011 is the 01 of IMSI 262011234567890 with the next digit attached, so only the second pass
  // can match it.
  const struct {
    const char* label;
    const char* mcc;
    const char* mnc;
    int rc;
    std::string list;
  } rows[] = {
      {"three-digit MNC matches on the first pass; the two-digit entry is not looked at", "310",
       "410", 0, "[" + entry(3) + "]"},
      {"two-digit operator: the second pass finds its entries in database order", "262", "011", 0,
       "[" + entry(0) + "," + entry(2) + "]"},
      {"the only entry lacks -apn", "262", "030", -2, "[]"},
      {"an entry whose -mcc is a number never matches", "262", "070", -2, "[]"},
      {"no entry of the operator", "999", "999", -2, "[]"},
  };
  for (const auto& row : rows) {
    // Each row gets its own list, because matches are added to the array the caller passes in.
    JsonPtr list(json_array());
    EXPECT_EQ(find_apns_in_database(db.get(), row.mcc, row.mnc, list.get()), row.rc) << row.label;
    EXPECT_EQ(dump(list.get()), row.list) << row.label;
  }
  JsonPtr list(json_array());
  JsonPtr no_apns = parse(R"({"version": "1", "entries": []})");
  // A document without an "apn" array and a null document both give -1, distinct from the -2 for
  // an operator without entries.
  EXPECT_EQ(find_apns_in_database(no_apns.get(), "262", "011", list.get()), -1);
  EXPECT_EQ(find_apns_in_database(nullptr, "262", "011", list.get()), -1);
  EXPECT_EQ(dump(list.get()), "[]");
}

// The only test that loads the process-wide database (ctest runs each test in its own process).
TEST(ApnDatabase, LoadedOnceAndKept) {
  Sandbox box;
  JsonPtr list(json_array());
  EXPECT_EQ(apn_database_to_json(kDatabase), -1) << "missing file";
  // While no database is loaded the lookup fails with -1 and adds nothing, so the same list can be
  // used again for the successful lookup below.
  EXPECT_EQ(find_apns_by_mccmnc("262", "011", list.get()), -1);
  box.write(kDatabase, R"({"apn": [{"-mcc": ""}]})");  // 23 bytes, valid JSON
  EXPECT_EQ(apn_database_to_json(kDatabase), -1) << "shorter than 24 bytes";
  // At 31 bytes this passes the length check, so the failure comes from the parser.
  box.write(kDatabase, R"({"apn": [{"-mcc": "262", "-mnc")");
  EXPECT_EQ(apn_database_to_json(kDatabase), -1) << "does not parse";

  // The three failures before this must not count as "loaded", or the good file would never be
  // read.
  box.write(kDatabase, fixture("apn-config.json"));
  EXPECT_EQ(apn_database_to_json(kDatabase), 0) << "tried again after a failed parse";
  // The file now holds different entries, yet loading again returns 0 and changes nothing. The
  // lookup below tells which of the two databases is in memory.
  box.write(kDatabase, R"({"apn": [{"-mcc": "262", "-mnc": "01", "-apn": "replaced"}]})");
  EXPECT_EQ(apn_database_to_json(kDatabase), 0);
  EXPECT_EQ(find_apns_by_mccmnc("262", "011", list.get()), 0);
  JsonPtr db = parse(fixture("apn-config.json"));
  EXPECT_EQ(dump(list.get()),
            "[" + dump(telekom(db.get(), 0)) + "," + dump(telekom(db.get(), 2)) + "]")
      << "the first database stays loaded";
}

// A named custom set replaces the database (which is never loaded here).
TEST(ApnDatabase, CustomSetReplacesTheDatabase) {
  // Each row configures a custom set by name. The set's APNs count only when its .type file has a
  // line equal to the SIM's MCC and MNC joined, here 262011; the shorter 26202 in the first row
  // does not match.
  const struct {
    const char* label;
    const char* name;
    const char* type_file;  // nullptr: none
    std::string list;
  } rows[] = {
      {"the .type file lists the SIM's six digits", "ops", "26202\n262011\n",
       R"([{"-mnc":"011","-mcc":"262","-apn":"apn.one"},{"-mnc":"011","-mcc":"262","-apn":"apn.two"}])"},
      {"a .type file without the SIM", "ops", "26202\n310410\n", "[]"},
      {"no .type file", "ops", nullptr, "[]"},
      {"a name that is not plain reads no file", "../ops", "262011\n", "[]"},
  };
  for (const auto& row : rows) {
    Sandbox box;
    box.write("/etc/config/tarnmodem", std::string("\nconfig global 'global'\n"
                                                   "\toption custom_apn '") +
                                           row.name + "'\n");
    // The section is called 'ops' in every row, so only the configured name and the .type file
    // differ between the cases.
    box.write("/etc/config/custom_apn",
              "\nconfig apnset 'ops'\n\toption apns '[\"apn.one\", \"apn.two\"]'\n");
    // For "../ops" this writes /etc/../ops.type with the matching 262011 inside. The file is there
    // to be found, so the empty list shows that the name itself was refused.
    if (row.type_file) box.write(std::string("/etc/") + row.name + ".type", row.type_file);
    JsonPtr list(json_array());
    // An empty result is still 0 here, unlike the -2 of a database lookup. Falling back to the
    // database would give -1, as none is loaded in this test.
    EXPECT_EQ(find_apns_by_mccmnc("262", "011", list.get()), 0) << row.label;
    EXPECT_EQ(dump(list.get()), row.list) << row.label;
  }
}

// ---- the automatic connection

// EC25 (qmi, qcm, 3g; IMSI 262011234567890) with the Telekom entries in the database. netifd
// answers "up" for the object named by up_object, if any.
class AutoConnect : public ::testing::Test {
 protected:
  // Written before any run, since each connect-auto is a new process that loads the database for
  // itself.
  void SetUp() override { ec25_.box.write(kDatabase, fixture("apn-config.json")); }

  // An object that was given no such reply never reports "up", so the name chosen here decides
  // which attempt succeeds.
  void netifd_up(const std::string& object) {
    ec25_.box.set_ubus_reply(object, "status", R"({"up": true, "pending": false})");
  }
  // The time scale of 0 removes the waits between polls. The number of polls stays the same, so
  // the tests can count them without taking minutes.
  RunResult connect_auto() {
    return box().run({"tarn_modem", "-B", "1-1.2", "connect-auto"}, "",
                     {"TARN_MODEM_TIME_SCALE=0"});
  }
  // The interface section as the run left it.
  std::string interface() const {
    // The section name is made from the bus: in 1-1.2 both the dash and the dot become
    // underscores, giving modem_1_1_2.
    return uci_block(ec25_.box.read("/etc/config/network"), "config interface 'modem_1_1_2'");
  }
  // Counts the status calls on both object names together; a test that must tell them apart
  // filters by the object.
  size_t status_polls() const { return calls_containing(box(), "[status]").size(); }
  Sandbox& box() { return ec25_.box; }
  const Sandbox& box() const { return ec25_.box; }

  Ec25Sandbox ec25_;
};

// The comparison covers the whole section, so an option left over from an earlier attempt or a
// changed order of options fails the test as well.
std::string interface_text(const std::string& body) {
  return "config interface 'modem_1_1_2'\n" + body;
}

TEST_F(AutoConnect, FirstAttemptUpStopsWithItsSettings) {
  // The first protocol, qmi, is polled on the object with the "_4" suffix, so this makes the very
  // first attempt succeed.
  netifd_up("network.interface.modem_1_1_2_4");
  RunResult r = connect_auto();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // One poll is enough when the first answer is "up"; a higher count would mean that attempts went
  // on after success.
  EXPECT_EQ(status_polls(), 1u);
  EXPECT_EQ(interface(), interface_text("\toption apn 'internet.telekom'\n"
                                        "\toption proto 'qmi'\n"
                                        "\toption device '/dev/cdc-wdm0'\n"
                                        "\toption node '1-1.2:1.4'\n"
                                        "\toption username 'telekom'\n"
                                        "\toption password 'tm'\n"
                                        "\toption metric '40'\n"
                                        "\toption disabled '0'\n"
                                        "\toption roaming '1'\n"
                                        "\toption band_enable '0'\n"
                                        "\n"));
}

// qmi and qcm are polled on "<sec4>_4", 3g on "<sec4>": the first two attempts of APN 1 fail
// (ten polls and one more each), 3g comes up at its first poll, APN 2 is never tried.
TEST_F(AutoConnect, ProtocolsInBitOrderBeforeTheNextApn) {
  netifd_up("network.interface.modem_1_1_2");
  RunResult r = connect_auto();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(status_polls(), 11u + 11u + 1u);
  // The object without the suffix is asked only once, so the other 22 polls belong to qmi and qcm.
  EXPECT_EQ(calls_containing(box(), "[network.interface.modem_1_1_2]").size(), 1u);
  // The device and node changed together with the protocol: 3g uses a serial port on USB interface
  // 3, where qmi used the cdc-wdm device on interface 4.
  EXPECT_EQ(interface(), interface_text("\toption apn 'internet.telekom'\n"
                                        "\toption proto '3g'\n"
                                        "\toption device '/dev/ttyUSB3'\n"
                                        "\toption node '1-1.2:1.3'\n"
                                        "\toption username 'telekom'\n"
                                        "\toption password 'tm'\n"
                                        "\toption metric '40'\n"
                                        "\toption disabled '0'\n"
                                        "\toption roaming '1'\n"
                                        "\toption band_enable '0'\n"
                                        "\n"));
}

TEST_F(AutoConnect, NothingComesUpLastAttemptStaysWritten) {
  RunResult r = connect_auto();
  // The exit status is 0 even though no attempt succeeded, so a caller cannot learn the outcome
  // from it.
  EXPECT_EQ(r.status, 0);
  // Each failed attempt takes ten polls and one more, so 2 APNs x 3 protocols x 11 gives 66.
  EXPECT_EQ(status_polls(), 6u * 11u) << "two APNs over three protocols";
  // The username and password of the first APN are gone: an attempt must remove options its own
  // APN doesn't have, or the second APN would be tried with the first one's login.
  EXPECT_EQ(interface(), interface_text("\toption apn 'internet.v6.telekom'\n"
                                        "\toption proto '3g'\n"
                                        "\toption device '/dev/ttyUSB3'\n"
                                        "\toption node '1-1.2:1.3'\n"
                                        "\toption metric '40'\n"
                                        "\toption disabled '0'\n"
                                        "\toption roaming '1'\n"
                                        "\toption band_enable '0'\n"
                                        "\n"));
}

TEST_F(AutoConnect, WithoutDatabaseEachProtocolOnceWithoutApn) {
  // An empty file, a database without entries and one cut off in the middle must all lead to the
  // same attempts without an APN.
  for (const char* content : {"", "{\"apn\": []}", "{\"apn\": [{\"-mcc\": \"262\", "}) {
    box().write(kDatabase, content);
    // The log grows over all runs in this sandbox, so it is emptied to count the polls of one run.
    box().clear_fake_calls();
    EXPECT_EQ(connect_auto().status, 0);
    // Without APNs there is one round over the three protocols, 3 x 11 = 33 polls.
    EXPECT_EQ(status_polls(), 3u * 11u) << content;
    EXPECT_EQ(interface(), interface_text("\toption proto '3g'\n"
                                          "\toption device '/dev/ttyUSB3'\n"
                                          "\toption node '1-1.2:1.3'\n"
                                          "\toption metric '40'\n"
                                          "\toption disabled '0'\n"
                                          "\toption roaming '1'\n"
                                          "\toption band_enable '0'\n"
                                          "\n"))
        << content;
  }
}

// "killall -9 tarn_modem" may end a run anywhere: every package still loads, the interface is
// never left half written or disabled, and the next run completes as if nothing had happened.
TEST_F(AutoConnect, KilledAtAnyPointTheNextRunCompletes) {
  // The delays spread the kill from program start to well into the attempts. The sandbox is not
  // reset in between, so each run also starts on what the killed one before it left behind.
  for (int after_ms : {20, 80, 200, 500, 1200}) {
    // A small scale instead of 0 keeps some waiting in the run, so that it is still going at the
    // latest kill, 1200 ms after its start.
    RunResult killed = box().run({"tarn_modem", "-B", "1-1.2", "connect-auto"}, "",
                                 {"TARN_MODEM_TIME_SCALE=0.02"}, after_ms);
    // 128 + 9 = 137 also proves that the run had not ended by itself, in which case the round
    // would test nothing.
    EXPECT_EQ(killed.status, 128 + SIGKILL) << after_ms;
    for (const auto& entry : std::filesystem::directory_iterator(box().path("/etc/config"))) {
      const std::string package = entry.path().filename();
      if (package[0] == '.') continue;  // a commit's temporary file, never read as a package
      // A new context for each package makes the load read the file anew, without anything kept
      // from an earlier load.
      TuciHandle uci = tuci_init();
      EXPECT_EQ(tuci_load(uci.get(), package), 0) << package << " after " << after_ms << " ms";
    }
    // The section is either not there yet, when the kill came before its first commit, or complete
    // enough to be enabled.
    const std::string section = interface();
    EXPECT_TRUE(section.empty() || section.find("\toption disabled '0'\n") != std::string::npos)
        << after_ms << " ms:\n" << section;
  }
  // Only now does netifd answer "up", so the final run must reach the same section as
  // FirstAttemptUpStopsWithItsSettings although it starts from the remains of five killed runs.
  netifd_up("network.interface.modem_1_1_2_4");
  EXPECT_EQ(connect_auto().status, 0);
  EXPECT_EQ(interface(), interface_text("\toption apn 'internet.telekom'\n"
                                        "\toption proto 'qmi'\n"
                                        "\toption device '/dev/cdc-wdm0'\n"
                                        "\toption node '1-1.2:1.4'\n"
                                        "\toption username 'telekom'\n"
                                        "\toption password 'tm'\n"
                                        "\toption metric '40'\n"
                                        "\toption disabled '0'\n"
                                        "\toption roaming '1'\n"
                                        "\toption band_enable '0'\n"
                                        "\n"));
}

// The per-SIM copy follows each attempt on a dual-SIM board.
TEST(AutoConnectDualSim, AttemptSavedAsTheCopyOfTheSimInUse) {
  tarn_test::SandboxOptions options({"ec25"});
  options.sim = "dual";
  Sandbox box(options);
  box.start_sim("ec25", {"/dev/ttyUSB2"});
  box.write(kDatabase, fixture("apn-config.json"));
  // This file names the SIM in use; its 2 is what selects the section network_sim2 checked below.
  box.write("/var/run/dual_sim/modem_1_1_2/current_sim", "2\n");
  box.set_ubus_reply("network.interface.modem_1_1_2_4", "status", R"({"up": true})");
  EXPECT_EQ(box.run({"tarn_modem", "-B", "1-1.2", "connect-auto"}, "", {"TARN_MODEM_TIME_SCALE=0"})
                .status,
            0);
  // The copy holds the same settings as the interface section except "disabled", which belongs to
  // the interface and not to a SIM.
  EXPECT_EQ(uci_block(box.read("/etc/config/tarnmodem"), "config network 'network_sim2'"),
            "config network 'network_sim2'\n"
            "\toption apn 'internet.telekom'\n"
            "\toption proto 'qmi'\n"
            "\toption device '/dev/cdc-wdm0'\n"
            "\toption node '1-1.2:1.4'\n"
            "\toption username 'telekom'\n"
            "\toption password 'tm'\n"
            "\toption metric '40'\n"
            "\toption roaming '1'\n"
            "\toption band_enable '0'\n"
            "\n");
}

// ---- set_auto_connect and disconnect

// A tarn_modem on the sandbox PATH that logs like the other fakes and exits.
void install_fake_tarn_modem(Sandbox& box) {
  // The script finds the sandbox root from its own location, one level above /bin, and appends a
  // line in the bracket format that fake_calls() returns.
  box.write("/bin/tarn_modem",
            "#!/bin/sh\n"
            "root=$(cd \"$(dirname \"$0\")/..\" && pwd -P)\n"
            "line=tarn_modem\n"
            "for a in \"$@\"; do line=\"$line [$a]\"; done\n"
            "printf '%s\\n' \"$line\" >> \"$root/tmp/fake-calls.log\"\n");
  // Without the execute permission a PATH search would not run the script.
  chmod(box.path("/bin/tarn_modem").c_str(), 0755);
}

// The command may log only after the handler has replied, so this waits up to 3 seconds (300 x 10
// ms) for the expected number of calls. The further 100 ms give an unwanted extra call time to
// appear; with count 0 that is the whole wait.
Calls wait_for_calls(const Sandbox& box, size_t count) {
  for (int i = 0; i < 300 && box.fake_calls().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return box.fake_calls();
}

TEST(SetAutoConnect, StartsTheCommandForAKnownBusOnly) {
  Sandbox box({"ec25"});
  install_fake_tarn_modem(box);
  // A missing bus, a bus without a modem and a bus that is not a string all give the same error
  // and must start nothing.
  const struct {
    const char* args;
    const char* out;
    Calls calls;
  } rows[] = {
      {R"({})", "{\"err_code\": -1}\n", {}},
      {R"({"bus": "1-1.3"})", "{\"err_code\": -1}\n", {}},
      {R"({"bus": 12})", "{\"err_code\": -1}\n", {}},
      {R"({"bus": "1-1.2"})", "{}\n", {"tarn_modem [-B] [1-1.2] [connect-auto]"}},
      // A modem the command line cannot address: it would take "1-2" as its command word.
      {R"({"bus": "1-2"})", "{\"err_code\": -1}\n", {}},
  };
  // Added before the loop, so that 1-2 is a real modem in its row and the refusal cannot come from
  // an unknown bus.
  box.add_usb_modem("1-2", "2c7c", "0125", {{2, "ttyUSB6"}, {4, "cdc-wdm3"}});
  for (const auto& row : rows) {
    box.clear_fake_calls();
    RunResult r = box.run({"tarn_modem_rpc", "call", "set_auto_connect"}, row.args);
    EXPECT_EQ(r.out, row.out) << row.args;
    EXPECT_EQ(wait_for_calls(box, row.calls.size()), row.calls) << row.args;
  }
}

TEST(Disconnect, DisablesTheInterface) {
  Sandbox box({"ec25"});
  const std::string network = box.read("/etc/config/network");
  // The section is appended to the existing network file, so the handler works on a file that has
  // other sections too.
  box.write("/etc/config/network", network +
                                       "\nconfig interface 'modem_1_1_2'\n"
                                       "\toption proto 'qmi'\n"
                                       "\toption id 'Ab3dE6gH9jK2mN5p'\n"
                                       "\toption disabled '0'\n");
  RunResult r = box.run({"tarn_modem_rpc", "call", "disconnect"}, "{}");
  EXPECT_EQ(r.out, "{}\n");
  // The reply without a bus is the same "{}" as on success; only the empty call log shows that
  // nothing was done.
  EXPECT_EQ(box.fake_calls(), Calls{}) << "nothing without a bus";

  r = box.run({"tarn_modem_rpc", "call", "disconnect"}, R"({"bus": "1-1.2"})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(box.fake_calls(), (Calls{kReload})) << "no kill by name";
  // Besides setting "disabled" to 1 the handler drops the "id" option, while "proto" stays for a
  // later connection.
  EXPECT_EQ(uci_block(box.read("/etc/config/network"), "config interface 'modem_1_1_2'"),
            "config interface 'modem_1_1_2'\n"
            "\toption proto 'qmi'\n"
            "\toption disabled '1'\n"
            "\n");

  // A bus without a modem gets a section of its name.
  box.clear_fake_calls();
  // No modem has to be present: the section is created from the bus name alone, with "disabled" as
  // its only option.
  r = box.run({"tarn_modem_rpc", "call", "disconnect"}, R"({"bus": "3-1.4"})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(box.fake_calls(), (Calls{kReload}));
  EXPECT_EQ(uci_block(box.read("/etc/config/network"), "config interface 'modem_3_1_4'"),
            "config interface 'modem_3_1_4'\n"
            "\toption disabled '1'\n"
            "\n");
}

// ---- one run per bus

// A program the test starts itself; one still running when the object goes is killed. Only
// processes started here are ever signalled.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    argv = tarn_test::program_command(std::move(argv));
    // These pointers lead into the strings of argv, which must not change or go away until the
    // spawn call has returned. The list ends with a null pointer, as the exec functions require.
    std::vector<char*> c_argv;
    for (std::string& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output goes to /dev/null, so that it doesn't mix with the output of the test.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // After a failed spawn the pid is set back to -1. wait_exit() and the destructor test for a
    // positive pid, so neither waits for or signals anything then.
    if (posix_spawnp(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // wait_exit(0) first collects a child that has already ended. Its pid may belong to another
    // process by then, so only a child still running is killed; the waitpid() after that leaves no
    // zombie.
    if (wait_exit(0) == -1 && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Two copies would both own the pid, and the first to be destroyed would kill the child under
  // the other.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128+N when killed by signal N); -1 while it still runs after timeout_ms.
  int wait_exit(int timeout_ms) {
    // Polls every 10 ms until the child ends or timeout_ms has passed; a timeout of 0 means one
    // look without sleeping. The status is kept in status_ because waitpid() reports an ended
    // child only once, so later calls return the stored value.
    for (int waited = 0; status_ == -1 && pid_ > 0; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      else if (waited >= timeout_ms)
        break;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Waits (bounded, generously: the machine may be busy) until the bus's pid file names pid.
bool running_as(const std::string& bus, pid_t pid) {
  // Up to 3000 x 10 ms, or 30 seconds; it normally ends as soon as the run has registered itself.
  for (int i = 0; i < 3000 && running_connect_auto(bus) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return running_connect_auto(bus) == pid;
}

std::vector<std::string> connect_auto_of(const std::string& bus) {
  return {"tarn_modem", "-B", bus, "connect-auto"};
}

// Two modems; nothing comes up, so a run keeps trying (minutes at the real pace).
class OneRunPerBus : public ::testing::Test {
 protected:
  // Static, because the constructor calls it to initialise box_, before the fixture is complete.
  static tarn_test::SandboxOptions options() { return tarn_test::SandboxOptions({"ec25", "e3276"}); }
  OneRunPerBus() : box_(options()) {
    box_.start_sim("ec25", {"/dev/ttyUSB2"});
    box_.write(kDatabase, fixture("apn-config.json"));
    // The interface starts out enabled, so a "disabled" of 1 found later was written by the
    // handler.
    box_.write("/etc/config/network", box_.read("/etc/config/network") +
                                          "\nconfig interface 'modem_1_1_2'\n"
                                          "\toption proto 'qmi'\n"
                                          "\toption disabled '0'\n");
  }
  // The check is here and not in the constructor because GTEST_SKIP returns from the function it
  // is used in, which a constructor does not allow; a skip in SetUp also keeps the test body from
  // running.
  void SetUp() override {
    if (tarn_test::under_emulator())
      GTEST_SKIP() << "qemu-user: another emulated process's /proc/<pid>/cmdline starts with the "
                      "emulator, so no run can be told for this program's connect-auto";
  }
  RunResult disconnect(const std::string& bus) const {
    return box_.run({"tarn_modem_rpc", "call", "disconnect"}, R"({"bus": ")" + bus + R"("})");
  }
  Sandbox box_;
};

TEST_F(OneRunPerBus, TheNextRunEndsThePreviousOneAndDisconnectEndsOnlyItsBus) {
  Child first(connect_auto_of("1-1.2"));
  // The first run must have registered before the second starts. Otherwise the two could register
  // in the other order, and the first would end the second.
  ASSERT_TRUE(running_as("1-1.2", first.pid()));
  EXPECT_EQ(box_.read(connect_auto_pid_path("1-1.2")), std::to_string(first.pid()) + "\n");
  Child other_modem(connect_auto_of("1-1.3"));
  ASSERT_TRUE(running_as("1-1.3", other_modem.pid()));

  Child second(connect_auto_of("1-1.2"));
  // 128 + 15 = 143: the second run ends the first with SIGTERM, and the limit of 30 seconds only
  // matters on a busy machine.
  EXPECT_EQ(first.wait_exit(30000), 128 + SIGTERM);
  // Waiting for the new pid makes sure that the disconnect below meets the second run and not the
  // moment between the two.
  ASSERT_TRUE(running_as("1-1.2", second.pid()));
  EXPECT_EQ(box_.read(connect_auto_pid_path("1-1.2")), std::to_string(second.pid()) + "\n");

  EXPECT_EQ(disconnect("1-1.2").out, "{}\n");
  EXPECT_EQ(second.wait_exit(30000), 128 + SIGTERM);
  // 0 means that no run is known for the bus.
  EXPECT_EQ(running_connect_auto("1-1.2"), 0);
  EXPECT_EQ(uci_block(box_.read("/etc/config/network"), "config interface 'modem_1_1_2'"),
            "config interface 'modem_1_1_2'\n"
            "\toption proto 'qmi'\n"
            "\toption disabled '1'\n"
            "\n");
  // The other modem's run goes on.
  EXPECT_EQ(other_modem.wait_exit(0), -1);
  // Still registered under its own pid, so neither the second run on 1-1.2 nor the disconnect
  // reached across to the other bus.
  EXPECT_EQ(running_connect_auto("1-1.3"), other_modem.pid());
}

// The pid in a locked file is signalled only when its command line is this program's
// connect-auto for that bus; the interface is disabled all the same.
TEST_F(OneRunPerBus, DisconnectLeavesAProcessThatIsNoRunOfItsBus) {
  Child other_modem(connect_auto_of("1-1.3"));
  ASSERT_TRUE(running_as("1-1.3", other_modem.pid()));
  // A live process with a quite different command line, long enough to outlast the test; Child
  // kills it at the end.
  Child sleeper({"sleep", "300"});
  // The decoys fail different parts of the check: sleep is another program, while the second is
  // the right program with the right command but for bus 1-1.3.
  for (pid_t decoy : {sleeper.pid(), other_modem.pid()}) {
    SCOPED_TRACE(decoy == sleeper.pid() ? "sleep" : "connect-auto of 1-1.3");
    const std::string path = connect_auto_pid_path("1-1.2");
    box_.write(path, std::to_string(decoy) + "\n");
    // The test holds the lock itself, so that the file looks like that of a live run and the
    // command line is all that can give the decoy away. The descriptor closes at the end of each
    // round, which frees the lock for the next.
    UniqueFd held(open(box_.path(path).c_str(), O_RDONLY | O_CLOEXEC));
    // LOCK_NB makes a lock held by someone else fail the test at once instead of blocking it.
    ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(running_connect_auto("1-1.2"), 0);
    EXPECT_EQ(disconnect("1-1.2").out, "{}\n");
    // Both processes must survive each round, whichever of them the pid file names.
    EXPECT_EQ(sleeper.wait_exit(0), -1);
    EXPECT_EQ(other_modem.wait_exit(0), -1);
    EXPECT_NE(box_.read("/etc/config/network").find("\toption disabled '1'\n"), std::string::npos);
  }
}

}  // namespace
