// Tower scan and lock: the "AT+QSCAN=3,1" line parser over captured RM520N lines, and the three
// handlers through tarn_modem_rpc on a board whose built-in RM520N answers through the "AT"
// service (the fake ubus plays it, one reply per test).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "quectel/qscan.h"
#include "support/sandbox.h"

namespace {

using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;

// Keys are not sorted here, so the expected literals also pin the order in which the parser sets
// them. A null from json_dumps becomes "", which matches none of the expected objects.
std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT));
  return text ? text.get() : "";
}

// Records each rating asked for as "<type> <m1> <m2> <m3> <m4>" and rates it 7.
struct RatingLog {
  // In the order asked for. An empty list proves that a strength of 0 was set without consulting
  // the rating at all.
  std::vector<std::string> calls;
  // The returned function keeps a pointer to this log, so the log must outlive every use of it.
  // The fixed 7 differs from the 0 given to unrated cells, so the strength key alone shows which
  // path was taken.
  tower_strength_fn fn() {
    return [this](std::string_view type, std::string_view m1, std::string_view m2,
                  std::string_view m3, std::string_view m4) {
      // Copied into an owned string, because the views need not stay valid once the call returns.
      // An empty fourth value, as NR cells pass, leaves a trailing space, which is why the
      // expected NR entries end in "-11 ".
      calls.push_back(std::string(type) + " " + std::string(m1) + " " + std::string(m2) + " " +
                      std::string(m3) + " " + std::string(m4));
      return 7;
    };
  }
};

// RM520N scan lines as the walker passes them (from field 0, line end cut off).
const char kNrLine[] = R"("NR5G",262,01,636576,317,-84,-11,30,1,1A2D0C001,A3B0C,12,78)";
// What kNrLine must become: the numeric fields turn into integers, so "01" is 1, while cellid and
// tac stay text because they are hexadecimal. SCS code 1 in the ninth field is reported as 30.
const char kNrTower[] =
    R"({"network_type":"NR5G","mcc":262,"mnc":1,"freq":636576,"pci":317,"rsrp":-84,"rsrq":-11,)"
    R"("srxlev":30,"scs":30,"cellid":"1A2D0C001","tac":"A3B0C","bandwidth":12,"band":78,)"
    R"("strength":7})";
// The ninth field holds squal here, where an NR line has its SCS code, and the line ends at tac.
// The parser therefore has to know the technology before it can interpret the later fields.
const char kLteLine[] = R"("LTE",262,01,1300,123,-95,-11,38,22,1A2D001,9C4B)";
const char kLteTower[] =
    R"({"network_type":"LTE","mcc":262,"mnc":1,"freq":1300,"pci":123,"rsrp":-95,"rsrq":-11,)"
    R"("srxlev":38,"squal":22,"cellid":"1A2D001","tac":"9C4B","strength":7})";

// Only a missing technology field makes the parser return -1; a cell with gaps is still a cell and
// returns 0. An empty measurement and a "-" differ: the empty rsrq is reported as 0, the "-"
// leaves the key out. Either way the strength is 0 and no rating is asked for. A line that stops
// early yields just the keys read so far, plus that strength.
TEST(QscanTowerHandle, Lines) {
  const struct {
    const char* label;
    std::string line;
    int result;
    std::string tower;
    // The NR rows expect "NR5G-SA" as the rated type although network_type stays "NR5G": the name
    // given to the rating is not the one reported.
    std::vector<std::string> ratings;
  } rows[] = {
      {"NR cell, SCS code 1 is 30 kHz; the last field (band) is read", kNrLine, 0, kNrTower,
       {"NR5G-SA -84 10 -11 "}},
      {"a line still ending in CR LF reads the same", std::string(kNrLine) + "\r\n", 0, kNrTower,
       {"NR5G-SA -84 10 -11 "}},
      {"NR cell, SCS code 4 is no spacing",
       R"("NR5G",262,01,636576,317,-84,-11,30,4,1A2D0C001,A3B0C,12,78)", 0,
       R"({"network_type":"NR5G","mcc":262,"mnc":1,"freq":636576,"pci":317,"rsrp":-84,)"
       R"("rsrq":-11,"srxlev":30,"scs":0,"cellid":"1A2D0C001","tac":"A3B0C","bandwidth":12,)"
       R"("band":78,"strength":7})",
       {"NR5G-SA -84 10 -11 "}},
      {"LTE cell: the SINR stands in as 10, the RSRQ as -100", kLteLine, 0, kLteTower,
       {"LTE -95 10 -11 -100"}},
      {"LTE cell with an empty rsrq field: strength 0, not rated",
       R"("LTE",262,01,1300,123,-95,,38,22,1A2D001,9C4B)", 0,
       R"({"network_type":"LTE","mcc":262,"mnc":1,"freq":1300,"pci":123,"rsrp":-95,"rsrq":0,)"
       R"("srxlev":38,"squal":22,"cellid":"1A2D001","tac":"9C4B","strength":0})",
       {}},
      {"LTE cell the module could not measure: no rsrp, no rsrq, strength 0",
       R"("LTE",262,01,1300,123,-,-,38,22,1A2D001,9C4B)", 0,
       R"({"network_type":"LTE","mcc":262,"mnc":1,"freq":1300,"pci":123,"srxlev":38,)"
       R"("squal":22,"cellid":"1A2D001","tac":"9C4B","strength":0})",
       {}},
      {"NR cell without an rsrq measurement: strength 0",
       R"("NR5G",262,01,636576,317,-84,-,30,1,1A2D0C001,A3B0C,12,78)", 0,
       R"({"network_type":"NR5G","mcc":262,"mnc":1,"freq":636576,"pci":317,"rsrp":-84,)"
       R"("srxlev":30,"scs":30,"cellid":"1A2D0C001","tac":"A3B0C","bandwidth":12,"band":78,)"
       R"("strength":0})",
       {}},
      {"LTE cell without an rsrp measurement: strength 0",
       R"("LTE",262,01,1300,123,-,-11,38,22,1A2D001,9C4B)", 0,
       R"({"network_type":"LTE","mcc":262,"mnc":1,"freq":1300,"pci":123,"rsrq":-11,)"
       R"("srxlev":38,"squal":22,"cellid":"1A2D001","tac":"9C4B","strength":0})",
       {}},
      {"LTE line that ends after rsrp: only the fields read, strength 0",
       R"("LTE",262,01,1300,123,-95)", 0,
       R"({"network_type":"LTE","mcc":262,"mnc":1,"freq":1300,"pci":123,"rsrp":-95,)"
       R"("strength":0})",
       {}},
      {"fields longer than their buffers are cut (mcc to 7, cellid to 15 characters)",
       R"("LTE",262999999,01,1300,123,-95,-11,38,22,1A2D001FFFFFFFFFFFF,9C4B)", 0,
       R"({"network_type":"LTE","mcc":2629999,"mnc":1,"freq":1300,"pci":123,"rsrp":-95,)"
       R"("rsrq":-11,"srxlev":38,"squal":22,"cellid":"1A2D001FFFFFFFF","tac":"9C4B",)"
       R"("strength":7})",
       {"LTE -95 10 -11 -100"}},
      {"neither NR nor LTE: the technology only", R"("WCDMA",262,02,10738,321,-85,-6)", 0,
       R"({"network_type":"WCDMA"})", {}},
      {"no technology field", "", -1, "{}", {}},
      {"unquoted technology without a comma", "LTE", -1, "{}", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    RatingLog rating;
    // A new object and a new log for each row, so that keys or ratings left by an earlier line
    // cannot satisfy a later one.
    JsonPtr tower(json_object());
    EXPECT_EQ(qscan_tower_handle(row.line, tower.get(), rating.fn()), row.result);
    EXPECT_EQ(dump(tower.get()), row.tower);
    EXPECT_EQ(rating.calls, row.ratings);
  }
}

// The echo contains "+QSCAN" but does not begin with it, and must add no tower. The bare "+QSCAN:"
// line has no technology, yet it still adds an element, the trailing {} in the expected array.
TEST(AppendQscanTowers, WholeReply) {
  // Echo, two cells, a bare "+QSCAN:" line, final OK.
  const std::string reply = "AT+QSCAN=3,1\r\r\n+QSCAN: " + std::string(kLteLine) +
                            "\r\n+QSCAN: " + kNrLine + "\r\n+QSCAN:\r\n\r\nOK\r\n";
  RatingLog rating;
  JsonPtr towers(json_array());
  append_qscan_towers(reply, towers.get(), rating.fn());
  EXPECT_EQ(dump(towers.get()), "[" + std::string(kLteTower) + "," + kNrTower + ",{}]");

  // A reply without any scan line leaves the caller's array empty rather than adding a
  // placeholder.
  JsonPtr none(json_array());
  append_qscan_towers("\r\nOK\r\n", none.get(), rating.fn());
  EXPECT_EQ(dump(none.get()), "[]");
}

// ---- Handlers --------------------------------------------------------------------------------

constexpr char kBus[] = "0000:01:00.0";
// The fake ubus logs each argument in brackets. A successful lock or unlock restarts the
// interface, which shows up as two of these entries after the AT commands.
constexpr char kNetworkReload[] = "ubus [-t] [1] [call] [network] [reload]";
// The section an LTE lock leaves, in the writer's option order; comparisons are made on the file's
// text, so order and tabs count. It starts with the blank line that separates sections, as
// config_with expects.
constexpr char kTowerSim[] =
    "\nconfig tower 'tower_sim'\n"
    "\toption pci '123'\n"
    "\toption freq '1300'\n"
    "\toption mnc '1'\n"
    "\toption mcc '262'\n"
    "\toption srxlev '38'\n"
    "\toption squal '22'\n"
    "\toption cellid '1A2D001'\n"
    "\toption tac '9C4B'\n"
    "\toption network_type 'LTE'\n";

// The fake-call line of one command sent to the "AT" service in its long mode.
std::string at_call(const std::string& command) {
  // The command travels inside a JSON string, so its quotes appear escaped in the log:
  // AT+QNWLOCK="common/4g" is logged with \"common/4g\". Only quotes are handled, which suffices
  // for the commands used here.
  std::string quoted;
  for (char c : command) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  return R"(ubus [-t] [180] [call] [AT] [get_result] [{"cmd": ")" + quoted + R"(", "sp": "sp"}])";
}

// Built through the JSON library so that the CR and LF of a modem reply are escaped properly
// inside "data".
std::string service_reply(const std::string& data) {
  JsonPtr reply(json_pack("{s:s}", "data", data.c_str()));
  return dump(reply.get());
}

// Each test gets its own sandbox, so config files, replies and the call log never carry over
// between tests. Within one test they do, and several tests depend on that or reset them
// explicitly.
class TowerBoard : public ::testing::Test {
 protected:
  // Static because it runs while box_ is still being initialised, before the fixture is fully
  // constructed.
  static SandboxOptions options(const std::string& sim) {
    SandboxOptions o({"rm520n-pcie"});
    o.build_in_modem = kBus;
    o.sim = sim;
    return o;
  }
  // The default argument is needed: TEST_F constructs the fixture without arguments.
  explicit TowerBoard(const std::string& sim = "single") : box_(options(sim)) {
    // The interface that a lock or unlock restarts. LockAndUnlockWithoutSlot looks for the
    // "disabled" option that the restart leaves in this section.
    box_.write("/etc/config/network", box_.read("/etc/config/network") +
                                          "\nconfig interface 'modem_0000'\n"
                                          "\toption proto 'qmi'\n");
    // One canned reply serves all commands sent to the service, so by default each AT command
    // succeeds. Tests that need a failure replace or remove it.
    box_.set_ubus_reply("AT", "get_result", service_reply("\r\nOK\r\n"));
    // Read before any handler runs, so it is the state to which an unlock must return the file.
    base_config_ = box_.read("/etc/config/tarnmodem");
  }

  // The tarnmodem file as the writer leaves it with these sections after "global".
  std::string config_with(const std::string& sections) const {
    // The last character of the base file, its final newline, is taken off and put back after the
    // sections. With an empty argument the result is therefore the base file itself. The base file
    // must not be empty, or size() - 1 would wrap around.
    return base_config_.substr(0, base_config_.size() - 1) + sections + "\n";
  }

  // The interface restart's pauses are cut to nothing.
  RunResult rpc(const std::string& method, const std::string& args) const {
    return box_.run({"tarn_modem_rpc", "call", method}, args, {"TARN_MODEM_TIME_SCALE=0"});
  }

  Sandbox box_;
  std::string base_config_;
};

// One sandbox goes through lock, read and unlock, so each step builds on the one before. Without
// "slot" the section is plain "tower_sim". The band, scs and bandwidth in the request are
// deliberately absent from kTowerSim: an LTE lock does not store them.
TEST_F(TowerBoard, LockAndUnlockWithoutSlot) {
  RunResult r = rpc("set_cell_tower", R"({"bus": "0000:01:00.0", "lock": true,
      "network_type": "LTE", "pci": 123, "freq": 1300, "mnc": 1, "mcc": 262, "srxlev": 38,
      "squal": 22, "cellid": "1A2D001", "tac": "9C4B", "band": 3, "scs": 1, "bandwidth": 5})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.status, 0);
  // The lock comes before both reloads, and its arguments put freq (1300) ahead of pci (123), the
  // reverse of the NR command.
  EXPECT_EQ(box_.fake_calls(), (std::vector<std::string>{
                                   at_call("AT+QNWLOCK=\"common/4g\",1,1300,123"),
                                   kNetworkReload, kNetworkReload}));
  EXPECT_EQ(box_.read("/etc/config/tarnmodem"), config_with(kTowerSim));
  // The restart must end with the interface enabled. A search is used instead of a whole-file
  // comparison because only this section matters.
  EXPECT_NE(box_.read("/etc/config/network").find("config interface 'modem_0000'\n"
                                                  "\toption proto 'qmi'\n"
                                                  "\toption disabled '0'\n"),
            std::string::npos);

  // The hex tac reads back as the text stored, as the scan reported it.
  r = rpc("get_cell_tower", "");
  // The reader has its own key order, unlike that of the stored options, and turns the stored text
  // back into numbers except for cellid and tac.
  EXPECT_EQ(r.out,
            R"({"slot": {"network_type": "LTE", "pci": 123, "freq": 1300, "mcc": 262, "mnc": 1, )"
            R"("srxlev": 38, "squal": 22, "cellid": "1A2D001", "tac": "9C4B"}})"
            "\n");

  // Without this the lock's calls would still stand in front of the unlock's.
  box_.clear_fake_calls();
  // A request with no "lock" key at all is an unlock.
  r = rpc("set_cell_tower", R"({"bus": "0000:01:00.0"})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.status, 0);
  // The unlock switches the mode preference to NR5G and then back to AUTO, in that order, before
  // the interface restarts.
  EXPECT_EQ(box_.fake_calls(),
            (std::vector<std::string>{at_call("AT+QNWPREFCFG=\"mode_pref\",NR5G"),
                                      at_call("AT+QNWPREFCFG=\"mode_pref\",AUTO"), kNetworkReload,
                                      kNetworkReload}));
  // The section is removed whole, including its separating blank line, so the file matches the
  // base text exactly. Reading it afterwards still gives a "slot" key, with an empty object.
  EXPECT_EQ(box_.read("/etc/config/tarnmodem"), base_config_);
  EXPECT_EQ(rpc("get_cell_tower", "").out, "{\"slot\": {}}\n");
}

// Each row starts with a lock already stored in "tower_sim", which shows both what is replaced and
// what is left alone.
TEST_F(TowerBoard, LockRequests) {
  const std::string unlock_commands[] = {at_call("AT+QNWPREFCFG=\"mode_pref\",NR5G"),
                                         at_call("AT+QNWPREFCFG=\"mode_pref\",AUTO")};
  // The NR command orders its values pci, freq, scs, band; the LTE one freq, pci. NR drops the
  // squal of 9 given in the request. Missing mnc, mcc, srxlev and squal are stored as 0 for LTE,
  // whereas a missing cellid or tac gets no option. In the 32-bit row 4294967419 is 4294967296 +
  // 123, so the pci becomes 123. Slot 0 shares the unnumbered section with requests that name no
  // slot.
  const struct {
    const char* label;
    std::string args;
    std::string command;  // first AT command sent
    std::string stored;   // the tarnmodem sections after the base config
  } rows[] = {
      {"exactly NR5G: the NR command and the NR options in slot 2's section",
       R"({"bus": "0000:01:00.0", "lock": true, "slot": 2, "network_type": "NR5G", "pci": 317,
           "freq": 636576, "band": 78, "scs": 30, "mnc": 1, "mcc": 262, "srxlev": 30,
           "squal": 9, "bandwidth": 12, "cellid": "1A2D0C001", "tac": "A3B0C"})",
       at_call("AT+QNWLOCK=\"common/5g\",317,636576,30,78"),
       "\nconfig tower 'tower_sim2'\n\toption pci '317'\n\toption freq '636576'\n"
       "\toption band '78'\n\toption scs '30'\n\toption mnc '1'\n\toption mcc '262'\n"
       "\toption srxlev '30'\n\toption bandwidth '12'\n\toption cellid '1A2D0C001'\n"
       "\toption tac 'A3B0C'\n\toption network_type 'NR5G'\n"},
      {"NR5G-SA is not NR5G: the LTE command, stored as LTE",
       R"({"bus": "0000:01:00.0", "lock": true, "network_type": "NR5G-SA", "pci": 317,
           "freq": 636576, "band": 78, "scs": 30})",
       at_call("AT+QNWLOCK=\"common/4g\",1,636576,317"),
       "\nconfig tower 'tower_sim'\n\toption pci '317'\n\toption freq '636576'\n"
       "\toption mnc '0'\n\toption mcc '0'\n\toption srxlev '0'\n\toption squal '0'\n"
       "\toption network_type 'LTE'\n"},
      {"no network_type and 64-bit integers taken as 32 bits",
       R"({"bus": "0000:01:00.0", "lock": true, "pci": 4294967419, "freq": -1})",
       at_call("AT+QNWLOCK=\"common/4g\",1,-1,123"),
       "\nconfig tower 'tower_sim'\n\toption pci '123'\n\toption freq '-1'\n"
       "\toption mnc '0'\n\toption mcc '0'\n\toption srxlev '0'\n\toption squal '0'\n"
       "\toption network_type 'LTE'\n"},
      {"\"lock\": 1 is not true: an unlock of slot 0's section",
       R"({"bus": "0000:01:00.0", "lock": 1, "slot": 0, "network_type": "LTE", "pci": 123,
           "freq": 1300})",
       unlock_commands[0], ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Restored for each row, since the previous request changed the file.
    box_.write("/etc/config/tarnmodem", config_with(kTowerSim));
    box_.clear_fake_calls();
    RunResult r = rpc("set_cell_tower", row.args);
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_EQ(r.status, 0);
    std::vector<std::string> calls = box_.fake_calls();
    // Must stop the test here: front() on an empty vector is undefined.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), row.command);
    // A lock elsewhere leaves "tower_sim" alone; a lock of it replaces it wholesale.
    const bool own_section = row.stored.find("'tower_sim'") != std::string::npos;
    // An empty "stored" means an unlock, which also removes the old section. Otherwise the kept
    // section comes first and the new one is appended after it.
    const std::string kept = own_section || row.stored.empty() ? "" : kTowerSim;
    EXPECT_EQ(box_.read("/etc/config/tarnmodem"), config_with(kept + row.stored));
  }
  // The log still holds the last row's calls, because it is cleared at the start of a row. That
  // row must therefore remain the unlock.
  EXPECT_EQ(box_.fake_calls(), (std::vector<std::string>{unlock_commands[0], unlock_commands[1],
                                                         kNetworkReload, kNetworkReload}));
}

// An error reply and a silent service must look the same to the caller, and the lock stored
// earlier must survive both: the old section may be replaced only after the modem has accepted the
// new lock.
TEST_F(TowerBoard, RefusedLockCommitsNothing) {
  const struct {
    const char* label;
    const char* service;  // "AT" "get_result" reply; null: the service does not answer
  } rows[] = {
      {"the modem answers ERROR", "\r\nERROR\r\n"},
      {"the service does not answer", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    box_.write("/etc/config/tarnmodem", config_with(kTowerSim));
    const std::string network = box_.read("/etc/config/network");
    // Removing the reply file is how the fake ubus is made to give no answer.
    if (row.service)
      box_.set_ubus_reply("AT", "get_result", service_reply(row.service));
    else
      box_.remove("/etc/fake-ubus/AT.get_result.json");
    box_.clear_fake_calls();
    RunResult r = rpc("set_cell_tower", R"({"bus": "0000:01:00.0", "lock": true, "slot": 0,
        "network_type": "NR5G", "pci": 317, "freq": 636576, "band": 78, "scs": 30})");
    EXPECT_EQ(r.out, R"({"err_code": -1, "err_msg": "Lock tower failed!"})"
                     "\n");
    // A handler result of -1 appears as 255, since an exit status keeps only its low 8 bits.
    EXPECT_EQ(r.status, 255);
    // A single entry: after the refusal there is no further command and no interface restart.
    EXPECT_EQ(box_.fake_calls(),
              std::vector<std::string>{at_call("AT+QNWLOCK=\"common/5g\",317,636576,30,78")});
    EXPECT_EQ(box_.read("/etc/config/tarnmodem"), config_with(kTowerSim));
    EXPECT_EQ(box_.read("/etc/config/network"), network);
  }
}

// The unlock stops at its first failed command, so AUTO is not sent and the section stays. Unlike
// a refused lock it prints a plain {} without an error message; only the status tells of the
// failure.
TEST_F(TowerBoard, UnlockWithoutServiceKeepsTheLock) {
  box_.write("/etc/config/tarnmodem", config_with(kTowerSim));
  box_.remove("/etc/fake-ubus/AT.get_result.json");
  RunResult r = rpc("set_cell_tower", R"({"bus": "0000:01:00.0", "lock": false})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(box_.fake_calls(),
            std::vector<std::string>{at_call("AT+QNWPREFCFG=\"mode_pref\",NR5G")});
  EXPECT_EQ(box_.read("/etc/config/tarnmodem"), config_with(kTowerSim));
}

// Covers both a request without a bus and one whose bus has no modem, for locking and unlocking
// alike. The log is checked once after the loop, as it would gather a call from any row.
TEST_F(TowerBoard, NoModemNothingSent) {
  const struct {
    const char* method;
    const char* args;
  } rows[] = {
      {"scan_cell_tower", "{}"},
      {"scan_cell_tower", R"({"bus": "0000:02:00.0"})"},
      {"set_cell_tower", R"({"lock": true, "network_type": "LTE"})"},
      {"set_cell_tower", R"({"bus": "1-1.9", "lock": true})"},
      {"set_cell_tower", R"({"bus": "1-1.9"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.args);
    RunResult r = rpc(row.method, row.args);
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_EQ(r.status, 255);
  }
  EXPECT_TRUE(box_.fake_calls().empty());
  EXPECT_EQ(box_.read("/etc/config/tarnmodem"), base_config_);
}

// A negative slot names no SIM's section: refused before the lock (or the unlock) is sent and
// before the interface is restarted.
TEST_F(TowerBoard, NegativeSlotNothingSent) {
  const std::string network = box_.read("/etc/config/network");
  // Both directions are tried because an unlock would otherwise send its commands too.
  for (const char* lock : {"true", "false"}) {
    SCOPED_TRACE(lock);
    // The bus is that of the working modem, so the slot is the only ground for refusal.
    RunResult r = rpc("set_cell_tower", std::string(R"({"bus": "0000:01:00.0", "slot": -1, )") +
                                            R"("network_type": "LTE", "pci": 123, )" +
                                            R"("freq": 1300, "lock": )" + lock + "}");
    EXPECT_EQ(r.out, "{}\n");
    EXPECT_EQ(r.status, 255);
  }
  EXPECT_TRUE(box_.fake_calls().empty());
  EXPECT_EQ(box_.read("/etc/config/tarnmodem"), base_config_);
  EXPECT_EQ(box_.read("/etc/config/network"), network);
}

// An empty scan and a failed one must stay distinguishable: the first gives an empty "towers"
// array and status 0, the second no "towers" key and status 255.
TEST_F(TowerBoard, Scan) {
  // Levels from the built-in table: LTE -95/10/-100 averages to 3, NR -84/10/-11 to 4.
  const struct {
    const char* label;
    std::string data;
    std::string out;
    int status;
  } rows[] = {
      {"two cells", "\r\n+QSCAN: " + std::string(kLteLine) + "\r\n+QSCAN: " + kNrLine +
                        "\r\n\r\nOK\r\n",
       R"({"towers": [{"network_type": "LTE", "mcc": 262, "mnc": 1, "freq": 1300, "pci": 123, )"
       R"("rsrp": -95, "rsrq": -11, "srxlev": 38, "squal": 22, "cellid": "1A2D001", )"
       R"("tac": "9C4B", "strength": 3}, {"network_type": "NR5G", "mcc": 262, "mnc": 1, )"
       R"("freq": 636576, "pci": 317, "rsrp": -84, "rsrq": -11, "srxlev": 30, "scs": 30, )"
       R"("cellid": "1A2D0C001", "tac": "A3B0C", "bandwidth": 12, "band": 78, "strength": 4}]})"
       "\n",
       0},
      {"no cell found", "\r\nOK\r\n", "{\"towers\": []}\n", 0},
      {"scan refused", "\r\n+CME ERROR: 3\r\n", "{}\n", 255},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    box_.set_ubus_reply("AT", "get_result", service_reply(row.data));
    box_.clear_fake_calls();
    RunResult r = rpc("scan_cell_tower", R"({"bus": "0000:01:00.0"})");
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.status, row.status);
    // Exactly one command and no reload: a scan leaves the interface running.
    EXPECT_EQ(box_.fake_calls(), std::vector<std::string>{at_call("AT+QSCAN=3,1")});
  }
}

// Same model and bus as TowerBoard, but the board declares no built-in modem. The service has a
// reply ready, so the empty log shows that the request was refused before anything was sent.
TEST(ScanWithoutBuiltInModem, NothingSent) {
  Sandbox box({"rm520n-pcie"});
  box.set_ubus_reply("AT", "get_result", service_reply("\r\nOK\r\n"));
  RunResult r = box.run({"tarn_modem_rpc", "call", "scan_cell_tower"},
                        R"({"bus": "0000:01:00.0"})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(box.fake_calls().empty());
}

// All three sections are present in each row, so only the SIM layout decides which are read:
// "dual" takes the two numbered ones and ignores "tower_sim", while "single" or a missing file
// takes "tower_sim" alone.
TEST(GetCellTower, Layouts) {
  // Holds overlong values on purpose: the 8-digit mcc is cut to 7 digits and read as 2620000, and
  // the 19-character cellid keeps its first 15. The mnc '01' is read as the number 1.
  const std::string slot1 =
      "\nconfig tower 'tower_sim1'\n\toption pci '123'\n\toption freq '1300'\n"
      "\toption mnc '01'\n\toption mcc '26200000'\n\toption srxlev '38'\n\toption squal '22'\n"
      "\toption cellid '1A2D001FFFFFFFFFFFF'\n\toption tac '9C4B'\n"
      "\toption network_type 'LTE'\n";
  const std::string slot2 =
      "\nconfig tower 'tower_sim2'\n\toption pci '317'\n\toption freq '636576'\n"
      "\toption band '78'\n\toption scs '30'\n\toption mnc '1'\n\toption mcc '262'\n"
      "\toption srxlev '30'\n\toption bandwidth '12'\n\toption cellid '1A2D0C001'\n"
      "\toption tac 'A3B0C'\n\toption network_type 'NR5G'\n";
  // Only pci is set, so the expected {"pci": 5} shows that options not stored produce no keys.
  const std::string single = "\nconfig tower 'tower_sim'\n\toption pci '5'\n";
  const struct {
    const char* label;
    const char* sim;  // /proc/tarn-hw-info/sim; null: no such file
    std::string expected;
  } rows[] = {
      {"dual: values cut to their buffers, each tac the text stored", "dual\n",
       R"({"slot1": {"network_type": "LTE", "pci": 123, "freq": 1300, "mcc": 2620000, "mnc": 1, )"
       R"("srxlev": 38, "squal": 22, "cellid": "1A2D001FFFFFFFF", "tac": "9C4B"}, )"
       R"("slot2": {"network_type": "NR5G", "pci": 317, "freq": 636576, "band": 78, "scs": 30, )"
       R"("mcc": 262, "mnc": 1, "srxlev": 30, "bandwidth": 12, "cellid": "1A2D0C001", )"
       R"("tac": "A3B0C"}})"
       "\n"},
      {"single", "single\n", "{\"slot\": {\"pci\": 5}}\n"},
      {"no SIM layout file", nullptr, "{\"slot\": {\"pci\": 5}}\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Sandbox box;
    box.write("/etc/config/tarnmodem", box.read("/etc/config/tarnmodem") + slot1 + slot2 + single);
    if (row.sim)
      box.write("/proc/tarn-hw-info/sim", row.sim);
    else
      box.remove("/proc/tarn-hw-info/sim");
    RunResult r = box.run({"tarn_modem_rpc", "call", "get_cell_tower"});
    EXPECT_EQ(r.out, row.expected);
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
