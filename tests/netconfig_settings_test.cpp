// Connection settings, APN profiles and SIM slots: the settings object, set_connect's modes,
// saving, listing and removing profiles, and the slot handlers, through the RPC host on the
// EC25 sandbox (no slot operations) and on a built-in RM520N (slot query and switch).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netconfig/profiles.h"
#include "netconfig/settings.h"
#include "platform/json.h"
#include "support/nft.h"
#include "support/sandbox.h"

namespace {

using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;
using Calls = std::vector<std::string>;

const char kBus[] = "1-1.2";
// The directory name is bus 1-1.2 with its dash and dot turned into underscores, the same form as
// in the section names modem_1_1_2 and modem_1_1_2_dual. Tests put "1" or "2" here before a call
// to say which SIM is in use.
const char kCurrentSim[] = "/var/run/dual_sim/modem_1_1_2/current_sim";
// An entry in the form the fake tarn_modem logs: the program name, then each argument in its own
// brackets.
const char kAutoConnect[] = "tarn_modem [-B] [1-1.2] [connect-auto]";

// Malformed text gives a null pointer and the error details are dropped. With flags 0 jansson
// takes only an object or an array at the top level. The caller either asserts on the result or
// passes it to jansson getters that accept null.
JsonPtr parse(const std::string& text) { return JsonPtr(json_loads(text.c_str(), 0, nullptr)); }

// The quotes keep an empty text apart from an absent one: "" prints as '' and nullopt as a bare
// dash.
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }

// Every field of the record, absent texts as "-".
std::string describe(const connection_settings& s) {
  // Booleans print as 1 or 0, since to_string promotes them to int. Comparing one string checks
  // the whole record, so a field added to connection_settings is tested only once it is added here
  // and to the expected rows.
  return "id=" + opt(s.id) + " description=" + opt(s.description) + " protocol=" +
         opt(s.protocol) + " device=" + opt(s.device) + " service=" + opt(s.service) +
         " auth=" + opt(s.auth) + " apn=" + opt(s.apn) + " apns=" + opt(s.apns) +
         " username=" + opt(s.username) + " password=" + opt(s.password) +
         " pin_code=" + opt(s.pin_code) + " dial_number=" + opt(s.dial_number) +
         " mtu=" + opt(s.mtu) + " band_list=" + opt(s.band_list) +
         " roaming=" + std::to_string(s.roaming) + " band_enable=" +
         std::to_string(s.band_enable) + " band_filter_mode=" +
         std::to_string(s.band_filter_mode) + " ttl=" + std::to_string(s.ttl) +
         " ttl_ipv6=" + std::to_string(s.ttl_ipv6) + " apn_use=" + std::to_string(s.apn_use);
}

// One "config <type> '<name>'" block of a UCI file, up to the next block ("" when missing).
std::string uci_block(const std::string& file, const std::string& header) {
  // Callers pass the header with its closing quote, so a section whose name merely begins with the
  // same letters does not match.
  size_t start = file.find(header);
  if (start == std::string::npos) return "";
  // The newline in the pattern keeps the word "config" inside an option's value from ending the
  // block. UCI puts an empty line before the next section and this match is that line's newline;
  // the + 1 below keeps it, so a block ends in "\n\n" wherever it stands in the file.
  size_t end = file.find("\nconfig ", start);
  return file.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// Takes off one newline at most. A UCI file ends with an empty line, and the sections appended by
// tarnmodem_with start with a newline of their own, so without this there would be two empty lines
// between them.
std::string without_last_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Detached commands: wait (bounded) for the expected number, then a moment for a surplus one.
Calls wait_for_calls(const Sandbox& box, size_t count) {
  // The bound is 300 rounds of 10 ms, about 3 seconds. With a count of 0 the loop ends at once and
  // only the 100 ms below remain, which is how tests check that nothing was started. On a timeout
  // the shorter list is returned and the caller's comparison fails.
  for (int i = 0; i < 300 && box.fake_calls().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return box.fake_calls();
}

// rfind with position 0 can match only at the start of the text, so this is a starts-with test.
// The remaining calls keep their order.
Calls without_prefix(const Calls& calls, const std::string& prefix) {
  Calls out;
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) != 0) out.push_back(c);
  return out;
}

// Takes the path as the router sees it and writes below the sandbox root. A body that logs needs
// that root, so it sets it itself by climbing from the script's own directory: one level from
// /bin, two from /usr/bin.
void write_script(Sandbox& box, const std::string& router_path, const std::string& body) {
  box.write(router_path, "#!/bin/sh\nroot=$(cd \"$(dirname \"$0\")/$UP\" && pwd -P)\n" + body);
  // The script is run as a command, so it needs the execute bits; chmod works on the host and
  // therefore takes the translated path.
  chmod(box.path(router_path).c_str(), 0755);
}

// tarn_modem on the sandbox PATH logs like the other fakes and exits.
void install_fake_tarn_modem(Sandbox& box) {
  // Appends one line per run to the shared log. Looping over the quoted "$@" keeps an argument
  // with spaces in one pair of brackets, so "-B 1-1.2" as one argument and as two look different
  // in the log.
  write_script(box, "/bin/tarn_modem",
               "UP=..; root=$(cd \"$(dirname \"$0\")/..\" && pwd -P)\n"
               "line=tarn_modem\nfor a in \"$@\"; do line=\"$line [$a]\"; done\n"
               "printf '%s\\n' \"$line\" >> \"$root/tmp/fake-calls.log\"\n");
}

// A board with one modem and the sandbox fakes; handlers called through the RPC host.
class Board {
 public:
  // The order matters: the fake is in place before any handler can start tarn_modem, and the two
  // packages are read before the first call can change them.
  explicit Board(SandboxOptions options) : box(std::move(options)) {
    install_fake_tarn_modem(box);
    network = box.read("/etc/config/network");
    tarnmodem = box.read("/etc/config/tarnmodem");
  }
  // Leaves the network and tarnmodem members alone, so after any number of calls they still hold
  // the text from construction; use file() for the current state.
  RunResult rpc(const std::string& method, const std::string& args) const {
    return box.run({"tarn_modem_rpc", "call", method}, args, {"TARN_MODEM_TIME_SCALE=0"});
  }
  std::string file(const char* package) const {
    return box.read(std::string("/etc/config/") + package);
  }
  // Builds the expected file from the text at construction, not from the current one. The sections
  // must start with "\nconfig" and end with the last option's newline; the closing empty line is
  // added here.
  std::string tarnmodem_with(const std::string& sections) const {
    return without_last_newline(tarnmodem) + sections + "\n";
  }
  Sandbox box;
  // The baseline that tests compare with when a call must leave a package alone or only append to
  // it.
  std::string network, tarnmodem;
};

SandboxOptions ec25(const std::string& sim = "single") {
  SandboxOptions o({"ec25"});
  o.sim = sim;
  return o;
}

// Starts the simulated modem on its AT port once the board is set up and drops the reference that
// start_sim returns. A test that inspects the received commands uses a plain Board and starts the
// modem itself to keep that reference.
struct Ec25Board : Board {
  explicit Ec25Board(const std::string& sim = "single") : Board(ec25(sim)) {
    box.start_sim("ec25", {"/dev/ttyUSB2"});
  }
};

// ---- the settings object

TEST(SettingsObject, EachKeyByItsJsonType) {
  // In the second row mtu is a number where a text is wanted, so it is absent, and 2.0 is a JSON
  // real, so apn_use stays 0. In the third, 4294967361 is 2^32 + 65, whose low 32 bits give
  // ttl=65, while -1 comes through unchanged: the range is not checked at this stage but by the
  // handlers.
  const struct {
    const char* label;
    const char* json;
    std::string record;
  } rows[] = {
      {"every key of its type",
       R"({"id": "work", "description": "Work", "protocol": "qmi", "device": "/dev/cdc-wdm0",
           "service": "lte", "auth": "PAP", "apn": "internet", "apns": ["a", "b"],
           "username": "u", "password": "p", "pin_code": "1234", "dial_number": "*99#",
           "mtu": "1400", "band_list": {"LTE": [1, 3]}, "roaming": true, "band_enable": true,
           "band_filter_mode": 1, "ttl": 64, "ttl_ipv6": 65, "apn_use": 3})",
       "id='work' description='Work' protocol='qmi' device='/dev/cdc-wdm0' service='lte' "
       "auth='PAP' apn='internet' apns='[\"a\", \"b\"]' username='u' password='p' "
       "pin_code='1234' dial_number='*99#' mtu='1400' band_list='{\"LTE\": [1, 3]}' roaming=1 "
       "band_enable=1 band_filter_mode=1 ttl=64 ttl_ipv6=65 apn_use=3"},
      {"other types read as absent, 0 or false; a scalar apns has no JSON text",
       R"({"apn": 5, "mtu": 1400, "roaming": 1, "band_enable": "true", "ttl": "64",
           "apn_use": 2.0, "apns": "internet", "description": null})",
       "id=- description=- protocol=- device=- service=- auth=- apn=- apns=- username=- "
       "password=- pin_code=- dial_number=- mtu=- band_list=- roaming=0 band_enable=0 "
       "band_filter_mode=0 ttl=0 ttl_ipv6=0 apn_use=0"},
      {"integers keep their low 32 bits; an empty text is a text",
       R"({"ttl": 4294967361, "ttl_ipv6": -1, "apn": ""})",
       "id=- description=- protocol=- device=- service=- auth=- apn='' apns=- username=- "
       "password=- pin_code=- dial_number=- mtu=- band_list=- roaming=0 band_enable=0 "
       "band_filter_mode=0 ttl=65 ttl_ipv6=-1 apn_use=0"},
  };
  for (const auto& row : rows) {
    JsonPtr obj = parse(row.json);
    ASSERT_TRUE(obj) << row.label;
    EXPECT_EQ(describe(settings_from_json(obj.get())), row.record) << row.label;
  }
  // A request may lack the settings object altogether; a null object must read like a default
  // record instead of being dereferenced.
  EXPECT_EQ(describe(settings_from_json(nullptr)), describe(connection_settings{}));
}

// ---- set_connect

// The id of a result {"id": "<id>"}; "" for any other output.
std::string saved_id(const std::string& out) {
  // Needs no check for a failed parse, because jansson's getters return null for null. The id
  // points into result, and the returned string is built before result is released. The size check
  // turns an object with a second key, such as an error code, into "" as well.
  JsonPtr result = parse(out);
  const char* id = json_string_value(json_object_get(result.get(), "id"));
  return id && json_object_size(result.get()) == 1 ? id : "";
}

// The interface expected from kConfig. The node and the metric are not in the request but filled
// in by the handler; roaming is '1' from the request, and the missing band_enable is written as
// '0'. The comparison is by text, so the order of the options counts. There is no id line here;
// Modes inserts one where it belongs.
const char kInterface[] =
    "config interface 'modem_1_1_2'\n"
    "\toption apn 'internet'\n"
    "\toption proto 'qmi'\n"
    "\toption device '/dev/cdc-wdm0'\n"
    "\toption node '1-1.2:1.4'\n"
    "\toption metric '40'\n"
    "\toption disabled '0'\n"
    "\toption roaming '1'\n"
    "\toption band_enable '0'\n"
    "\n";

// Left open on purpose: both braces are missing, so a row can append more keys to the config
// object and then close it and the request with "}}".
const char kConfig[] =
    R"("config": {"apn": "internet", "protocol": "qmi", "device": "/dev/cdc-wdm0",
                  "roaming": true)";

// Mode 1 saves, mode 0 or none applies, and mode 2 does both. A profile is saved only when there
// is a description that is not empty, so mode 2 without one still applies while mode 1 with an
// empty one has nothing left to do.
TEST(SetConnect, Modes) {
  const struct {
    const char* label;
    std::string args;
    bool profile;  // a profile is saved and its id returned
    bool applied;  // the interface is written
  } rows[] = {
      {"mode 1 with a description saves a profile only",
       std::string(R"({"bus": "1-1.2", "mode": 1, )") + kConfig + R"(, "description": "Home"}})",
       true, false},
      {"mode 1 with an empty description does nothing",
       std::string(R"({"bus": "1-1.2", "mode": 1, )") + kConfig + R"(, "description": ""}})",
       false, false},
      {"mode 0 applies", std::string(R"({"bus": "1-1.2", "mode": 0, )") + kConfig + "}}", false,
       true},
      {"no mode applies", std::string(R"({"bus": "1-1.2", )") + kConfig + "}}", false, true},
      {"mode 2 without a description applies only",
       std::string(R"({"bus": "1-1.2", "mode": 2, )") + kConfig + "}}", false, true},
      {"mode 2 with a description saves and applies",
       std::string(R"({"bus": "1-1.2", "mode": 2, )") + kConfig + R"(, "description": "Home"}})",
       true, true},
      {"mode 3 does nothing",
       std::string(R"({"bus": "1-1.2", "mode": 3, )") + kConfig + R"(, "description": "Home"}})",
       false, false},
      {"a bus without a modem does nothing",
       std::string(R"({"bus": "1-1.3", "mode": 2, )") + kConfig + R"(, "description": "Home"}})",
       false, false},
      {"an empty id draws a fresh one",
       std::string(R"({"bus": "1-1.2", "mode": 1, )") + kConfig +
           R"(, "description": "Home", "id": ""}})",
       true, false},
  };
  for (const auto& row : rows) {
    // A new board for each row, since a profile or interface left by an earlier row would break
    // the checks for empty text below.
    Ec25Board board;
    RunResult r = board.rpc("set_connect", row.args);
    EXPECT_EQ(r.status, 0) << row.label;
    const std::string out = r.out;
    std::string id = saved_id(out);
    if (row.profile) {
      // The id is drawn afresh in these rows, so only its form can be fixed: 16 characters that
      // pass profile_id_is_plain. This is an ASSERT because the expected texts below are built
      // from the returned id.
      ASSERT_TRUE(id.size() == 16 && profile_id_is_plain(id)) << row.label << ": " << out;
      EXPECT_EQ(board.file("apnprofile"), "\nconfig rule '" + id +
                                              "'\n"
                                              "\toption apn 'internet'\n"
                                              "\toption protocol 'qmi'\n"
                                              "\toption device '/dev/cdc-wdm0'\n"
                                              "\toption description 'Home'\n"
                                              "\toption roaming '1'\n"
                                              "\toption band_enable '0'\n"
                                              "\n")
          << row.label;
    } else {
      // A request with nothing to do, or one that only applies, answers with an empty object and
      // status 0. It differs from a refused one, which answers err_code -1.
      EXPECT_EQ(out, "{}\n") << row.label;
      EXPECT_EQ(board.file("apnprofile"), "") << row.label;
    }
    // The fresh sandbox has no such section, so an empty block proves that the interface was not
    // written.
    std::string interface = uci_block(board.file("network"), "config interface 'modem_1_1_2'");
    std::string expected = kInterface;
    // Only a profile that is both saved and applied is bound to the interface. In the row for mode
    // 2 with a description the id line lands between node and metric; in the rows for mode 1 the
    // id exists but no interface is written.
    if (row.profile && row.applied)
      expected.insert(expected.find("\toption metric"), "\toption id '" + id + "'\n");
    EXPECT_EQ(interface, row.applied ? expected : "") << row.label;
  }
}

// A refused request: no UCI package, rule file, started command or AT command.
void expect_nothing_changed(const Board& board, tarn_sim::SimModem& sim) {
  EXPECT_EQ(board.file("network"), board.network);
  EXPECT_EQ(board.file("tarnmodem"), board.tarnmodem);
  EXPECT_EQ(board.file("apnprofile"), "");
  EXPECT_FALSE(board.box.exists(
      "/usr/share/nftables.d/chain-pre/mangle_postrouting/01-modem-ttl-wwan0.nft"));
  // Waits a moment even though nothing is expected, because a detached command could show up after
  // the handler has answered. The modem's commands are read after this wait for the same reason.
  EXPECT_EQ(wait_for_calls(board.box, 0), Calls{});
  EXPECT_EQ(sim.received_commands(), Calls{});
}

// TTL 255 and hop limit 1 on wwan0, as the rule files hold them and the real nft reads them.
void expect_rule_files_at_the_limits(const Board& board) {
  const std::string dir = "/usr/share/nftables.d/chain-pre/mangle_postrouting/";
  EXPECT_EQ(board.box.read(dir + "01-modem-ttl-wwan0.nft"), "oifname \"wwan0\" ip ttl set 255\n");
  // The IPv6 rule passes over ICMPv6 and packets that already have hop limit 255. Neighbour
  // discovery discards messages that arrive with any other hop limit, so rewriting those would
  // break the link.
  EXPECT_EQ(board.box.read(dir + "01-modem-hoplimit-wwan0.nft"),
            "oifname \"wwan0\" ip6 nexthdr != ipv6-icmp ip6 hoplimit != 255 ip6 hoplimit set 1\n");
  tarn_test::expect_nft_accepts(board.box.path(dir + "01-modem-ttl-wwan0.nft"));
  tarn_test::expect_nft_accepts(board.box.path(dir + "01-modem-hoplimit-wwan0.nft"));
}

// nft refuses a TTL beyond 255 and with its rule file the whole firewall reload; UCI refuses a
// section name that is not letters, digits and "_". Either is refused whole, in every mode,
// before anything is written, saved, sent to the modem or started.
TEST(SetConnect, RefusedSettingsChangeNothing) {
  // 256 and -1 lie just outside the range, so a bound that is off by one shows up. 0 must not join
  // these rows: an absent ttl reads as 0, and the requests in Modes without a ttl go through. The
  // ids hold a slash, a dot, a space or a quote, each outside what a section name may contain.
  const struct {
    int mode;
    const char* config;  // added to kConfig
  } rows[] = {
      {0, R"("ttl": 300)"},
      {2, R"("ttl": 256, "description": "Home")"},
      {1, R"("ttl": -1, "description": "Home")"},
      {0, R"("ttl_ipv6": 300)"},
      {2, R"("ttl_ipv6": -64)"},
      {0, R"("id": "a/b")"},
      {2, R"("id": "a/b", "description": "Home")"},
      {1, R"("id": "a.b", "description": "Home")"},
      {0, R"("id": "home work")"},
      {2, R"("id": "home'; reboot; '")"},
  };
  for (const auto& row : rows) {
    // Closes the object that kConfig leaves open. The first row becomes {"bus": "1-1.2", "mode":
    // 0, "config": {..., "roaming": true, "ttl": 300}}.
    const std::string args = R"({"bus": "1-1.2", "mode": )" + std::to_string(row.mode) + ", " +
                             kConfig + ", " + row.config + "}}";
    SCOPED_TRACE(args);
    // A plain Board, because the check needs the reference to the simulated modem to see that no
    // AT command reached it.
    Board board(ec25());
    tarn_sim::SimModem& sim = board.box.start_sim("ec25", {"/dev/ttyUSB2"});
    RunResult r = board.rpc("set_connect", args);
    EXPECT_EQ(r.out, "{\"err_code\": -1}\n");
    expect_nothing_changed(board, sim);
  }
}

// The limits themselves are values nft takes.
TEST(SetConnect, TtlAndHopLimitAtTheirLimitsAreWrittenAsNftTakesThem) {
  // One request covers both ends: 255 is the highest TTL that fits the one-byte field, and 1 is
  // the lowest hop limit tried here.
  Ec25Board board;
  RunResult r = board.rpc("set_connect", std::string(R"({"bus": "1-1.2", "mode": 0, )") +
                                             kConfig + R"(, "ttl": 255, "ttl_ipv6": 1}})");
  EXPECT_EQ(r.out, "{}\n");
  expect_rule_files_at_the_limits(board);
}

TEST(SetConnect, Mode2OnADualSimBoardBindsTheProfileToTheSimInUse) {
  Ec25Board board("dual");
  // This value picks the names below: with "2" the handler writes sim2_profile into the slot
  // section and the copy into network_sim2. It has to be in place before the call.
  board.box.write(kCurrentSim, "2\n");
  RunResult r = board.rpc("set_connect", R"({"bus": "1-1.2", "mode": 2, "config": {
      "id": "home", "description": "Home", "apn": "internet", "protocol": "qmi"}})");
  EXPECT_EQ(r.out, "{\"id\": \"home\"}\n");
  // The profile id is stored twice, as sim2_profile in the slot section and as id in the SIM's
  // copy. The request names no device, so the handler supplies /dev/cdc-wdm0 itself.
  EXPECT_EQ(board.file("tarnmodem"), "\nconfig global 'global'\n"
                                     "\toption sim1_apn_polling '1'\n"
                                     "\toption sim2_apn_polling '0'\n"
                                     "\nconfig slot 'modem_1_1_2_dual'\n"
                                     "\toption sim2_profile 'home'\n"
                                     "\nconfig network 'network_sim2'\n"
                                     "\toption apn 'internet'\n"
                                     "\toption proto 'qmi'\n"
                                     "\toption device '/dev/cdc-wdm0'\n"
                                     "\toption id 'home'\n"
                                     "\toption metric '40'\n"
                                     "\toption roaming '0'\n"
                                     "\toption band_enable '0'\n"
                                     "\n");
  // The live interface gets the same settings as the SIM's copy plus the disabled option. Unlike
  // in kInterface there is no node line, as the request gave no device.
  EXPECT_EQ(uci_block(board.file("network"), "config interface 'modem_1_1_2'"),
            "config interface 'modem_1_1_2'\n"
            "\toption apn 'internet'\n"
            "\toption proto 'qmi'\n"
            "\toption device '/dev/cdc-wdm0'\n"
            "\toption id 'home'\n"
            "\toption metric '40'\n"
            "\toption disabled '0'\n"
            "\toption roaming '0'\n"
            "\toption band_enable '0'\n"
            "\n");
}

// ---- profiles

TEST(Profiles, SavedAgainKeepsWhatIsNotWrittenButDropsApnsAndApnUse) {
  Ec25Board board;
  // The first save fills the section. Two keys change their names on the way, pin_code to pincode
  // and dial_number to dialnumber, and lists are stored as JSON text. The password it's is written
  // as 'it'\''s': the quote is closed, an escaped one added and the quote opened again.
  RunResult r = board.rpc("set_connect", R"({"bus": "1-1.2", "mode": 1, "config": {
      "id": "work", "description": "Work", "service": "lte", "apn": "corp", "apns": ["corp"],
      "apn_use": 3, "protocol": "qmi", "pin_code": "1234", "dial_number": "*99#",
      "username": "me", "password": "it's", "auth": "PAP", "ttl": 64, "mtu": "1400",
      "roaming": true, "band_enable": true, "band_list": [1, 3], "band_filter_mode": 1}})");
  EXPECT_EQ(r.out, "{\"id\": \"work\"}\n");
  EXPECT_EQ(board.file("apnprofile"), "\nconfig rule 'work'\n"
                                      "\toption service 'lte'\n"
                                      "\toption apn 'corp'\n"
                                      "\toption apns '[\"corp\"]'\n"
                                      "\toption apn_use '3'\n"
                                      "\toption protocol 'qmi'\n"
                                      "\toption pincode '1234'\n"
                                      "\toption dialnumber '*99#'\n"
                                      "\toption username 'me'\n"
                                      "\toption password 'it'\\''s'\n"
                                      "\toption auth 'PAP'\n"
                                      "\toption ttl '64'\n"
                                      "\toption description 'Work'\n"
                                      "\toption mtu '1400'\n"
                                      "\toption roaming '1'\n"
                                      "\toption band_enable '1'\n"
                                      "\toption band_list '[1, 3]'\n"
                                      "\toption band_filter_mode '1'\n"
                                      "\n");
  // The second save gives only a description and a protocol. Absent texts and numbers leave the
  // stored options alone, so apn stays 'corp' and ttl '64'. Absent booleans read as false and are
  // written, so roaming and band_enable fall from '1' to '0'. Changed options keep their place in
  // the section.
  r = board.rpc("set_connect", R"({"bus": "1-1.2", "mode": 1, "config": {
      "id": "work", "description": "Work 2", "protocol": "3g"}})");
  EXPECT_EQ(r.out, "{\"id\": \"work\"}\n");
  EXPECT_EQ(board.file("apnprofile"), "\nconfig rule 'work'\n"
                                      "\toption service 'lte'\n"
                                      "\toption apn 'corp'\n"
                                      "\toption protocol '3g'\n"
                                      "\toption pincode '1234'\n"
                                      "\toption dialnumber '*99#'\n"
                                      "\toption username 'me'\n"
                                      "\toption password 'it'\\''s'\n"
                                      "\toption auth 'PAP'\n"
                                      "\toption ttl '64'\n"
                                      "\toption description 'Work 2'\n"
                                      "\toption mtu '1400'\n"
                                      "\toption roaming '0'\n"
                                      "\toption band_enable '0'\n"
                                      "\toption band_list '[1, 3]'\n"
                                      "\toption band_filter_mode '1'\n"
                                      "\n");
}

// The 'work' profile has no device and so takes the fallback; 'home' has its own and lacks most
// other options. Its band_enable of '2' must list as true. The last section is of another type and
// must not appear in the list.
const char kProfiles[] =
    "\nconfig rule 'work'\n"
    "\toption apn 'corp'\n"
    "\toption apns '[\"corp\",\"corp2\"]'\n"
    "\toption apn_use '3'\n"
    "\toption protocol 'qmi'\n"
    "\toption dialnumber '*99#'\n"
    "\toption pincode '1234'\n"
    "\toption ttl '64'\n"
    "\toption description 'Work'\n"
    "\toption roaming '0'\n"
    "\toption band_enable '1'\n"
    "\toption band_list '[1,3]'\n"
    "\toption band_filter_mode '1'\n"
    "\nconfig rule 'home'\n"
    "\toption device '/dev/ttyUSB3'\n"
    "\toption band_enable '2'\n"
    "\toption band_list '[7]'\n"
    "\nconfig other 'skipped'\n"
    "\toption apn 'x'\n";

// The %s stands where the fallback device goes. The lists are parsed and written again, so the
// stored ["corp","corp2"] comes back with a space after the comma.
const char kWorkProfile[] =
    R"({"id": "work", "protocol": "qmi", "device": "%s", "apn": "corp", )"
    R"("apns": ["corp", "corp2"], "apn_use": 3, "service": "", "auth": "", "username": "", )"
    R"("password": "", "pin_code": "1234", "dial_number": "*99#", "ttl": 64, )"
    R"("description": "Work", "mtu": "", "roaming": false, "band_enable": true, )"
    R"("band_filter_mode": 1, "band_list": [1, 3]})";
// Absent texts are listed as "", while ttl, apns and apn_use are left out when not stored. An
// absent roaming lists as true here, although settings_from_json reads an absent one as false.
const char kHomeProfile[] =
    R"({"id": "home", "protocol": "", "device": "/dev/ttyUSB3", "apn": "", "service": "", )"
    R"("auth": "", "username": "", "password": "", "pin_code": "", "dial_number": "", )"
    R"("description": "", "mtu": "", "roaming": true, "band_enable": true})";

// A plain text replacement, not printf formatting. The template must contain %s: otherwise find
// returns npos and replace throws out_of_range.
std::string with_device(const char* profile, const std::string& device) {
  std::string text = profile;
  return text.replace(text.find("%s"), 2, device);
}

TEST(Profiles, ListedInUciOrderWithTheFallbackDevice) {
  Ec25Board board;
  board.box.write("/etc/config/apnprofile", kProfiles);
  // Without a bus the answer holds the profiles and nothing else, so the whole output is compared.
  RunResult r = board.rpc("get_profile_list", "{}");
  EXPECT_EQ(r.out, std::string(R"({"profiles": [)") + with_device(kWorkProfile, "/dev/cdc-wdm0") +
                       ", " + kHomeProfile + "]}\n");

  // A PCIe bus falls back to its QMI node; with a bus the interface and band table come too.
  board.box.write("/proc/tarn-hw-info/pcie-bus", "1-1.2\n");
  r = board.rpc("get_profile_list", R"({"bus": "1-1.2"})");
  JsonPtr result = parse(r.out);
  ASSERT_TRUE(result) << r.out;
  // json_dumps returns memory the caller has to free, which JsonText takes over. json_object_get
  // only lends its value, so result must outlive these lines.
  JsonText profiles(json_dumps(json_object_get(result.get(), "profiles"), 0));
  EXPECT_EQ(profiles.get(),
            "[" + with_device(kWorkProfile, "/dev/mhi_QMI0") + ", " + kHomeProfile + "]");
  JsonText sim1(json_dumps(json_object_get(result.get(), "sim1_config"), 0));
  // The conversion to std::string is needed, since comparing a char pointer with a literal would
  // compare addresses. Nothing is stored for this SIM, so the defaults show: empty apn, roaming
  // on, band selection off.
  EXPECT_EQ(std::string(sim1.get()), R"({"apn": "", "roaming": true, "band_enable": false})");
  EXPECT_TRUE(json_is_object(json_object_get(result.get(), "band_info")));
  EXPECT_EQ(json_object_get(result.get(), "sim2_config"), nullptr);
}

TEST(Profiles, ListOnADualSimBoardReportsBothCopies) {
  Ec25Board board("dual");
  board.box.write("/etc/config/tarnmodem", board.tarnmodem +
                                               "\nconfig network 'network_sim2'\n"
                                               "\toption apn 'second'\n");
  // No modem sits on this bus, so the band table is empty, yet both copies are still reported. SIM
  // 1 has no stored section and shows the defaults; SIM 2 shows the stored apn with defaults for
  // the rest.
  RunResult r = board.rpc("get_profile_list", R"({"bus": "1-1.3"})");
  EXPECT_EQ(r.out, R"({"sim1_config": {"apn": "", "roaming": true, "band_enable": false}, )"
                   R"("sim2_config": {"apn": "second", "roaming": true, "band_enable": false}, )"
                   R"("band_info": {}, "profiles": []})"
                   "\n");
}

TEST(Profiles, RemoveDeletesAndTellsTheSwitchScript) {
  Board board(ec25());
  board.box.write("/etc/config/apnprofile", kProfiles);
  // The rows share one board and run in order, so the two that must leave 'work' alone come before
  // the one that removes it. In UCI's dotted paths work.apn would name an option of the section
  // rather than a section, and it must neither delete the profile nor start the script.
  const struct {
    const char* args;
    Calls calls;
    bool work_kept;
  } rows[] = {
      {"{}", {}, true},
      {R"({"id": "work.apn"})", {}, true},
      {R"({"id": "work"})", {"/usr/bin/switch_sim_slot [modem] [clear_profile] [work]"}, false},
  };
  for (const auto& row : rows) {
    // The log grows over the life of the board; clearing it makes the comparison below count this
    // row's commands alone.
    board.box.clear_fake_calls();
    EXPECT_EQ(board.rpc("remove_profile", row.args).out, "{}\n") << row.args;
    EXPECT_EQ(wait_for_calls(board.box, row.calls.size()), row.calls) << row.args;
    EXPECT_EQ(board.file("apnprofile").find("config rule 'work'") != std::string::npos,
              row.work_kept)
        << row.args;
  }
  EXPECT_NE(board.file("apnprofile").find("config rule 'home'"), std::string::npos);
}

// ---- slot configuration

TEST(SetSlotConfig, SwitchingOnWithSim1InUseAndOnlySim2Settings) {
  Ec25Board board("dual");
  board.box.write(kCurrentSim, "1\n");
  // SIM 1 is in use but only SIM 2 has settings, so they go to the copy network_sim2 and the live
  // interface stays as it is. As enable_timing is missing, the timing job is stopped and
  // timing_enable is written as '0'.
  RunResult r = board.rpc("set_slot_config", R"({"bus": "1-1.2", "enable_switch": true,
      "main_sim": "1", "failover_interval": "600", "sim2_profile": "home",
      "sim2_config": {"apn": "second", "protocol": "qmi"}})");
  EXPECT_EQ(r.out, "{}\n");
  // The slot section is committed after the per-SIM copy.
  EXPECT_EQ(board.file("tarnmodem"), board.tarnmodem_with("\nconfig network 'network_sim2'\n"
                                                          "\toption apn 'second'\n"
                                                          "\toption proto 'qmi'\n"
                                                          "\toption device '/dev/cdc-wdm0'\n"
                                                          "\toption metric '40'\n"
                                                          "\toption roaming '0'\n"
                                                          "\toption band_enable '0'\n"
                                                          "\nconfig slot 'modem_1_1_2_dual'\n"
                                                          "\toption enable '1'\n"
                                                          "\toption main_sim '1'\n"
                                                          "\toption failover_interval '600'\n"
                                                          "\toption sim2_profile 'home'\n"
                                                          "\toption timing_enable '0'\n"));
  EXPECT_EQ(board.file("network"), board.network) << "the interface is not touched";
  Calls calls = wait_for_calls(board.box, 2);
  // The two commands are detached and may be logged in either order, so the list is sorted; "/"
  // sorts before "t", which gives the order expected below.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (Calls{"/usr/bin/switch_sim_slot [1-1.2] [timing] [stop]", kAutoConnect}));
}

TEST(SetSlotConfig, SwitchingOnWithTimingAppliesTheSettingsOfTheSimInUse) {
  Ec25Board board("dual");
  board.box.write(kCurrentSim, "1\n");
  // Here the settings belong to the SIM in use, so they go both to its copy and to the live
  // interface. The hour and min keys are stored as timing_hour and timing_min, and options the
  // request leaves out, such as main_sim, are not written.
  RunResult r = board.rpc("set_slot_config", R"({"bus": "1-1.2", "enable_switch": true,
      "enable_timing": true, "hour": "04", "min": "30",
      "sim1_config": {"apn": "first", "protocol": "qmi", "description": "First"}})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(uci_block(board.file("tarnmodem"), "config slot 'modem_1_1_2_dual'"),
            "config slot 'modem_1_1_2_dual'\n"
            "\toption enable '1'\n"
            "\toption timing_enable '1'\n"
            "\toption timing_hour '04'\n"
            "\toption timing_min '30'\n"
            "\n");
  EXPECT_NE(uci_block(board.file("tarnmodem"), "config network 'network_sim1'"), "");
  EXPECT_NE(board.file("network").find("\toption apn 'first'\n"), std::string::npos);
  Calls calls = wait_for_calls(board.box, 1);
  // Counts single entries instead of comparing the whole list, so other commands started while the
  // settings are applied do not matter. The timing job must start exactly once, and no automatic
  // connect may run beside the settings just applied.
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "/usr/bin/switch_sim_slot [1-1.2] [timing] [start]"),
            1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kAutoConnect), 0);
}

// The per-SIM settings meet set_connect's checks: a bad value in either SIM's object refuses
// the whole request, whichever SIM is in use and even when switching is off, before anything is
// written, sent to the modem or started.
TEST(SetSlotConfig, RefusedSimSettingsChangeNothing) {
  // In the third row SIM 1's settings are good and SIM 2's are bad, so both objects have to be
  // checked before the first one is written. The last row has switching off and still must be
  // refused.
  const char* rows[] = {
      R"("enable_switch": true, "sim1_config": {"apn": "first", "ttl": 300})",
      R"("enable_switch": true, "sim2_config": {"apn": "second", "ttl_ipv6": -1})",
      R"("enable_switch": true, "sim1_config": {"apn": "first"},
         "sim2_config": {"apn": "second", "id": "a/b"})",
      R"("enable_switch": true, "sim1_config": {"id": "home work", "description": "Home"})",
      R"("enable_switch": false, "current_sim": "2", "sim2_config": {"ttl": 256})",
  };
  for (const char* row : rows) {
    const std::string args = std::string(R"({"bus": "1-1.2", )") + row + "}";
    SCOPED_TRACE(args);
    Board board(ec25("dual"));
    // With SIM 1 in use, the rows with a bad sim2_config test the SIM that is not active.
    board.box.write(kCurrentSim, "1\n");
    tarn_sim::SimModem& sim = board.box.start_sim("ec25", {"/dev/ttyUSB2"});
    RunResult r = board.rpc("set_slot_config", args);
    EXPECT_EQ(r.out, "{\"err_code\": -1}\n");
    expect_nothing_changed(board, sim);
  }
}

// Values at the limits still go through, to the interface's rule files and the per-SIM copy.
TEST(SetSlotConfig, SimSettingsAtTheLimitsAreAppliedAsNftTakesThem) {
  Ec25Board board("dual");
  board.box.write(kCurrentSim, "1\n");
  // The empty id counts as no id and must pass the check on section names.
  RunResult r = board.rpc("set_slot_config", R"({"bus": "1-1.2", "enable_switch": true,
      "sim1_config": {"apn": "first", "protocol": "qmi", "ttl": 255, "ttl_ipv6": 1, "id": ""}})");
  EXPECT_EQ(r.out, "{}\n");
  expect_rule_files_at_the_limits(board);
  const std::string copy = uci_block(board.file("tarnmodem"), "config network 'network_sim1'");
  EXPECT_NE(copy.find("\toption ttl '255'\n\toption ttl_ipv6 '1'\n"), std::string::npos) << copy;
  EXPECT_NE(board.file("network").find("\toption apn 'first'\n"), std::string::npos);
}

const char kRm520Bus[] = "0000:01:00.0";

// A board with a PCIe modem and two SIMs. No serial port is simulated for it; tests set what the
// modem answers through set_ubus_reply.
SandboxOptions rm520n() {
  SandboxOptions o({"rm520n-pcie"});
  o.pcie_bus = kRm520Bus;  // its AT commands go to the "AT" service
  o.sim = "dual";
  return o;
}

// Wraps the modem's text as {"data": "..."}. Going through jansson escapes the \r\n in it, which
// raw text pasted into JSON would not survive. The returned string is a copy, made before both
// owners free their memory.
std::string at_reply(const std::string& data) {
  JsonPtr reply(json_pack("{s:s}", "data", data.c_str()));
  JsonText text(json_dumps(reply.get(), 0));
  return text.get();
}

// The switch script sees the current SIM file as the job leaves it between its two runs.
TEST(SetSlotConfig, SwitchingOffWithAChosenSlotChangesItNow) {
  Board board(rm520n());
  board.box.set_ubus_reply("AT", "get_result", at_reply("\r\nOK\r\n"));
  // For this bus the name keeps only the part before the first colon: 0000:01:00.0 gives
  // modem_0000, and the slot section becomes modem_0000_dual.
  const char current[] = "/var/run/dual_sim/modem_0000/current_sim";
  board.box.write(current, "1\n");
  // Logs the arguments and what the current SIM file holds at that moment, so the log shows
  // whether the file was rewritten before or after each run. The script reads tmp/run where the
  // test writes /var/run; in the sandbox both lead to the same file.
  write_script(board.box, "/usr/bin/switch_sim_slot",
               "root=$(cd \"$(dirname \"$0\")/../..\" && pwd -P)\n"
               "printf '%s\\n' \"switch_sim_slot $* current=$(cat \"$root/tmp/run/dual_sim/"
               "modem_0000/current_sim\")\" >> \"$root/tmp/fake-calls.log\"\n");
  // The request has no enable_switch, which counts as off: the section below is written with
  // enable '0'.
  RunResult r = board.rpc("set_slot_config", R"({"bus": "0000:01:00.0", "current_sim": "2"})");
  EXPECT_EQ(r.out, "{}\n");
  // The timing job is stopped while the file still says 1; only then is it rewritten, and the
  // update run finds 2. The ubus entries share the log and are filtered out before comparing.
  EXPECT_EQ(without_prefix(wait_for_calls(board.box, 3), "ubus"),
            (Calls{"switch_sim_slot 0000:01:00.0 timing stop current=1",
                   "switch_sim_slot 0000:01:00.0 update current current=2"}));
  // The slot command is the first entry in the log, so the modem is switched before either run of
  // the script.
  EXPECT_NE(board.box.fake_calls()[0].find("AT+QUIMSLOT=2"), std::string::npos);
  EXPECT_EQ(board.box.read(current), "2\n");
  EXPECT_EQ(board.file("tarnmodem"), board.tarnmodem_with("\nconfig slot 'modem_0000_dual'\n"
                                                          "\toption enable '0'\n"
                                                          "\toption timing_enable '0'\n"));
}

TEST(SetSlotConfig, SwitchingOffWithoutSlotOperationOnlyRecordsIt) {
  // No modem is simulated here, as this path must not send anything.
  Board board(ec25("dual"));
  RunResult r = board.rpc("set_slot_config", R"({"bus": "1-1.2", "enable_switch": false,
      "current_sim": "2", "enable_timing": true})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(wait_for_calls(board.box, 0), Calls{});
  // The chosen slot is neither carried out nor stored, and with switching off the requested timing
  // is recorded as '0'.
  EXPECT_EQ(board.file("tarnmodem"), board.tarnmodem_with("\nconfig slot 'modem_1_1_2_dual'\n"
                                                          "\toption enable '0'\n"
                                                          "\toption timing_enable '0'\n"));
  // Without a bus there is no section to name, so the call answers with an empty object and the
  // file stays as the previous call left it.
  EXPECT_EQ(board.rpc("set_slot_config", R"({"enable_switch": true})").out, "{}\n");
  EXPECT_EQ(board.file("tarnmodem"), board.tarnmodem_with("\nconfig slot 'modem_1_1_2_dual'\n"
                                                          "\toption enable '0'\n"
                                                          "\toption timing_enable '0'\n"))
      << "nothing without a bus";
}

// Leaves out failover_interval and timing_hour, so the answer must show their defaults "300" and
// "03" beside the stored "15". Only SIM 1 has an information section and a stored copy.
const char kSlotSections[] =
    "\nconfig slot 'modem_0000_dual'\n"
    "\toption enable '1'\n"
    "\toption main_sim '2'\n"
    "\toption sim1_profile 'work'\n"
    "\toption timing_enable '1'\n"
    "\toption timing_min '15'\n"
    "\toption apns '[\"a\"]'\n"
    "\toption apn_use '2'\n"
    "\nconfig sim 'modem_0000_dual_sim1'\n"
    "\toption carrier 'Telekom.de'\n"
    "\toption iccid '89490200001234567890'\n"
    "\nconfig network 'network_sim1'\n"
    "\toption apn 'first'\n";

TEST(GetSlotConfig, SlotQuerySectionAndSimInformation) {
  Board board(rm520n());
  board.box.set_ubus_reply("AT", "get_result", at_reply("\r\n+QUIMSLOT: 2\r\n\r\nOK\r\n"));
  board.box.write("/etc/config/tarnmodem", board.tarnmodem_with(kSlotSections));
  // The tail of both answers, hence the closing brace and the newline. SIM 2 has no stored copy
  // and shows the defaults.
  const std::string copies =
      R"("sim1_config": {"apn": "first", "roaming": true, "band_enable": false}, )"
      R"("sim2_config": {"apn": "", "roaming": true, "band_enable": false}})"
      "\n";
  const std::string section =
      R"("enable_switch": true, "main_sim": "2", "failover_interval": "300", )"
      R"("sim1_profile": "work", "enable_timing": true, "hour": "03", "min": "15", "apn": "", )"
      R"("apns": ["a"], "apn_use": 2, )";
  // The slot in the reply, +QUIMSLOT: 2, comes back as the text "2". There is a sim1 object but no
  // sim2 one, since no information section for SIM 2 is stored.
  RunResult r = board.rpc("get_slot_config", R"({"bus": "0000:01:00.0"})");
  EXPECT_EQ(r.out, R"({"current_sim": "2", )" + section +
                       R"("sim1": {"carrier": "Telekom.de", "iccid": "89490200001234567890"}, )" +
                       copies);

  // The lock file's presence alone marks a switch in progress; it is empty. The sim1 object then
  // drops out of the answer although its section is still stored.
  board.box.write("/var/run/switch-sim.lock", "");
  board.box.set_ubus_reply("AT", "get_result", at_reply("\r\nERROR\r\n"));
  r = board.rpc("get_slot_config", R"({"bus": "0000:01:00.0"})");
  // In this answer err_code takes the place of current_sim, and the stored settings still follow.
  EXPECT_EQ(r.out, R"({"err_code": 0, )" + section + copies)
      << "a slot reply without OK is the query's 0; no SIM information during a switch";
}

TEST(GetSlotConfig, FailuresKeepTheDefaults) {
  Board board(ec25("dual"));
  // What both answers with a bus have in common after their code. Neither profile is listed,
  // because none is stored, while main_sim appears as an empty text.
  const std::string defaults =
      R"("enable_switch": false, "main_sim": "", "failover_interval": "300", )"
      R"("enable_timing": false, "hour": "03", "min": "00", "apn": "", )"
      R"("sim1_config": {"apn": "", "roaming": true, "band_enable": false}, )"
      R"("sim2_config": {"apn": "", "roaming": true, "band_enable": false}})"
      "\n";
  // Three cases: without a bus the code -1 comes alone; a bus without a modem gives -1 followed by
  // the defaults; a modem that has no slot query gives -2 followed by the same defaults.
  EXPECT_EQ(board.rpc("get_slot_config", "{}").out, "{\"err_code\": -1}\n");
  EXPECT_EQ(board.rpc("get_slot_config", R"({"bus": "1-1.3"})").out,
            R"({"err_code": -1, )" + defaults);
  EXPECT_EQ(board.rpc("get_slot_config", R"({"bus": "1-1.2"})").out,
            R"({"err_code": -2, )" + defaults);
}

}  // namespace
