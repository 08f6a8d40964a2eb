// The modem's interface section: set_modem_config end to end on the EC25 sandbox (UCI text, AT
// commands, service commands), the per-SIM copies, and reading both back (get_sim_config,
// get_config in process and through the RPC host).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_table.h"
#include "netconfig/interface.h"
#include "netconfig/interface_handlers.h"
#include "platform/json.h"
#include "quectel/cells.h"
#include "support/nft.h"
#include "support/sandbox.h"

namespace {

using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;
using Calls = std::vector<std::string>;

// The '-' and '.' of the bus become '_' in section names and runtime paths, so 1-1.2 shows up
// below as modem_1_1_2, while the node option keeps the bus as written.
const char kBus[] = "1-1.2";
// A logged call is the program name followed by each argument in brackets. set_modem_config is
// expected to start this one twice, so the call lists below hold it twice.
const char kReload[] = "ubus [-t] [1] [call] [network] [reload]";
const char kCurrentSim[] = "/var/run/dual_sim/modem_1_1_2/current_sim";

// Compact output keeps the keys in the order they were inserted, so comparing the text also checks
// key order. A failed dump gives an empty string, which makes the comparison fail instead of
// crashing.
std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT));
  return text ? text.get() : "";
}

// The commands are started detached: wait (bounded) for the expected number, then a moment
// more so that a surplus one shows too.
Calls settled_calls(const Sandbox& box, size_t expected) {
  for (int i = 0; i < 300 && box.fake_calls().size() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Calls calls = box.fake_calls();
  // Detached commands can be logged in any order. Sorting makes the result stable, so expected
  // lists must be sorted too: "/etc", "/sbin", "mwan3" or "pivlink", then "ubus".
  std::sort(calls.begin(), calls.end());
  return calls;
}

// Drops one newline at most. The configuration texts end with an empty line and the added sections
// begin with one, so joining them as they are would leave two blank lines and break the exact
// comparisons.
std::string without_last_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// EC25 at 1-1.2 (cdc-wdm0 under interface 4) with the network pause cut to nothing.
class InterfaceBoard : public ::testing::Test {
 protected:
  explicit InterfaceBoard(const std::string& sim_layout = "single")
      : box_(options(sim_layout)), sim_(box_.start_sim("ec25", {"/dev/ttyUSB2"})) {
    setenv("TARN_MODEM_TIME_SCALE", "0", 1);
    network_ = box_.read("/etc/config/network");
    tarnmodem_ = box_.read("/etc/config/tarnmodem");
  }
  ~InterfaceBoard() override { unsetenv("TARN_MODEM_TIME_SCALE"); }

  static SandboxOptions options(const std::string& sim_layout) {
    SandboxOptions o({"ec25"});
    o.sim = sim_layout;
    return o;
  }
  // Writes the whole file from the base given, so calling it again in a loop replaces the earlier
  // section instead of adding a second one.
  void add_to(const char* package, const std::string& base, const std::string& sections) {
    box_.write(std::string("/etc/config/") + package, without_last_newline(base) + sections + "\n");
  }
  std::string network_with(const std::string& sections) const {
    return without_last_newline(network_) + sections + "\n";
  }
  std::string tarnmodem_with(const std::string& sections) const {
    return without_last_newline(tarnmodem_) + sections + "\n";
  }

  // Members are built in this order and destroyed in reverse; moving sim_ ahead of box_ would call
  // start_sim on a sandbox that doesn't exist yet.
  Sandbox box_;
  tarn_sim::SimModem& sim_;
  std::string network_, tarnmodem_;
};

// A section left from an earlier setup. Its apn, mtu and unknown custom option must be gone after
// the call, which tells a rebuild from a merge.
const char kOldSection[] =
    "\nconfig interface 'modem_1_1_2'\n\toption proto 'ncm'\n\toption apn 'old'\n"
    "\toption mtu '1500'\n\toption custom 'kept?'\n";

TEST_F(InterfaceBoard, QmiAloneRebuildsTheSectionAndCyclesTheServices) {
  add_to("network", network_, kOldSection);
  connection_settings s;
  s.protocol = "qmi";
  EXPECT_EQ(set_modem_config(kBus, modem_EC25, s), 0);
  // The device was not given and comes from the node found for the bus; metric, disabled, roaming
  // and band_enable are written although the settings name none of them.
  EXPECT_EQ(box_.read("/etc/config/network"),
            network_with("\nconfig interface 'modem_1_1_2'\n\toption proto 'qmi'\n"
                         "\toption device '/dev/cdc-wdm0'\n\toption metric '40'\n"
                         "\toption disabled '0'\n\toption roaming '0'\n"
                         "\toption band_enable '0'\n"));
  EXPECT_EQ(sim_.received_commands(), Calls{});
  EXPECT_EQ(settled_calls(box_, 5), (Calls{"/etc/init.d/led [restart]", "/sbin/fw4 [reload]",
                                           "mwan3 [restart]", kReload, kReload}));
  // The writers saw the same settings.
  EXPECT_NE(box_.read("/etc/config/system").find("\toption dev 'wwan0'\n"), std::string::npos);
  EXPECT_NE(box_.read("/etc/config/firewall").find("\tlist network 'modem_1_1_2'\n"),
            std::string::npos);
}

// Without a device only the QMI protocols take the node under the model's QMI port.
TEST_F(InterfaceBoard, QmiPortDeviceOnlyForTheQmiProtocols) {
  const struct {
    const char* protocol;
    const char* device_line;
  } rows[] = {
      {"qmi", "\toption device '/dev/cdc-wdm0'\n"},
      {"qcm", "\toption device '/dev/cdc-wdm0'\n"},
      {"3g", ""},
      {"ncm", ""},
  };
  // The file isn't reset between rows, so the 3g row also shows that the device line written for
  // qcm before it doesn't survive the next rebuild.
  for (const auto& row : rows) {
    connection_settings s;
    s.protocol = row.protocol;
    set_modem_config(kBus, modem_EC25, s);
    EXPECT_EQ(box_.read("/etc/config/network"),
              network_with(std::string("\nconfig interface 'modem_1_1_2'\n\toption proto '") +
                           row.protocol + "'\n" + row.device_line +
                           "\toption metric '40'\n\toption disabled '0'\n"
                           "\toption roaming '0'\n\toption band_enable '0'\n"))
        << row.protocol;
  }
}

TEST_F(InterfaceBoard, PivlinkMarkerPicksPivlinkInsteadOfMwan3) {
  // With this file in place pivlink is restarted and mwan3 is neither restarted nor rewritten,
  // even though mwan3 is installed here.
  box_.write("/proc/tarn-pivlink/status", "1\n");
  const std::string mwan3 = box_.read("/etc/config/mwan3");
  connection_settings s;
  s.protocol = "qmi";
  set_modem_config(kBus, modem_EC25, s);
  EXPECT_EQ(settled_calls(box_, 5), (Calls{"/etc/init.d/led [restart]", "/sbin/fw4 [reload]",
                                           "pivlink [restart]", kReload, kReload}));
  EXPECT_EQ(box_.read("/etc/config/mwan3"), mwan3);
}

TEST_F(InterfaceBoard, WithoutMwan3InstalledTheMultiWanStepIsSkipped) {
  // The program's presence decides: without it one call fewer is expected, and both the mwan3
  // package and tarn_mwan3 must keep their text.
  box_.remove("/bin/mwan3");
  const std::string mwan3 = box_.read("/etc/config/mwan3");
  const std::string tarn_mwan3 = box_.read("/etc/config/tarn_mwan3");
  connection_settings s;
  s.protocol = "qmi";
  set_modem_config(kBus, modem_EC25, s);
  EXPECT_EQ(settled_calls(box_, 4),
            (Calls{"/etc/init.d/led [restart]", "/sbin/fw4 [reload]", kReload, kReload}));
  EXPECT_EQ(box_.read("/etc/config/mwan3"), mwan3);
  EXPECT_EQ(box_.read("/etc/config/tarn_mwan3"), tarn_mwan3);
}

TEST_F(InterfaceBoard, EverySettingInTableOrderWithApnAndAuthSent) {
  modem_desc raw_ip_model = modem_EC25;
  raw_ip_model.features |= FEATURE_RAW_IP;
  connection_settings s;
  s.id = "cfg01";
  s.protocol = "qmi";
  s.device = "/dev/cdc-wdm0";
  s.service = "lte";
  s.auth = "PAP";
  s.apn = "internet";
  s.apns = R"(["internet","web"])";
  s.username = "user";
  // The quote checks both outputs: UCI text closes the string, adds \' and reopens it, giving
  // 'it'\''s', while the AT command carries it's unchanged.
  s.password = "it's";
  s.pin_code = "1234";
  s.dial_number = "*99#";
  s.mtu = "1400";
  s.band_list = "[1,3]";
  s.roaming = true;
  s.band_enable = true;
  s.band_filter_mode = 2;
  s.ttl = 64;
  // Selects the context as well: the 3 is stored as apn_use and leads both AT commands below.
  s.apn_use = 3;
  set_modem_config(kBus, raw_ip_model, s);
  // The order is the writer's own, not that of the assignments above: service comes first although
  // id was set first. node is the bus plus interface 4, and it appears here, where the caller
  // named the device, but not in the sections above whose device was looked up.
  EXPECT_EQ(box_.read("/etc/config/network"),
            network_with("\nconfig interface 'modem_1_1_2'\n"
                         "\toption service 'lte'\n\toption apn 'internet'\n"
                         "\toption apns '[\"internet\",\"web\"]'\n\toption proto 'qmi'\n"
                         "\toption device '/dev/cdc-wdm0'\n\toption node '1-1.2:1.4'\n"
                         "\toption pincode '1234'\n\toption dialnumber '*99#'\n"
                         "\toption username 'user'\n\toption password 'it'\\''s'\n"
                         "\toption auth 'PAP'\n\toption id 'cfg01'\n\toption mtu '1400'\n"
                         "\toption raw_ip '1'\n\toption metric '40'\n\toption disabled '0'\n"
                         "\toption roaming '1'\n\toption band_enable '1'\n"
                         "\toption band_list '[1,3]'\n\toption band_filter_mode '0'\n"
                         "\toption apn_use '3'\n"));
  EXPECT_EQ(sim_.received_commands(),
            (Calls{"AT+CGDCONT=3,\"IPV4V6\",\"internet\"",
                   "AT+QICSGP=3,2,\"internet\",\"user\",\"it's\",1"}));
  // The forced TTL lives in tarnmodem, not in the interface.
  EXPECT_EQ(box_.read("/etc/config/tarnmodem"),
            tarnmodem_with("\nconfig forceTTL 'modem_1_1_2'\n\toption dev 'wwan0'\n"
                           "\toption ttl '64'\n"));
  const char kRuleFile[] = "/usr/share/nftables.d/chain-pre/mangle_postrouting/01-modem-ttl-wwan0.nft";
  EXPECT_EQ(box_.read(kRuleFile), "oifname \"wwan0\" ip ttl set 64\n");
  tarn_test::expect_nft_accepts(box_.path(kRuleFile));
}

TEST_F(InterfaceBoard, RawIpNeedsTheFeatureAndAWdmDevice) {
  struct Case {
    uint32_t features;
    const char* device;
    bool raw_ip;
  };
  // One row with both conditions met, then one with each missing. The rows run on the same file,
  // so the second also shows that an earlier raw_ip line is dropped.
  const Case cases[] = {{FEATURE_RAW_IP, "/dev/cdc-wdm0", true},
                        {0, "/dev/cdc-wdm0", false},
                        {FEATURE_RAW_IP, "/dev/ttyUSB3", false}};
  for (const Case& c : cases) {
    modem_desc model = modem_EC25;
    model.features = c.features;
    connection_settings s;
    s.device = c.device;
    set_modem_config(kBus, model, s);
    EXPECT_EQ(box_.read("/etc/config/network").find("raw_ip") != std::string::npos, c.raw_ip)
        << c.features << " " << c.device;
  }
}

class DualSimBoard : public InterfaceBoard {
 protected:
  DualSimBoard() : InterfaceBoard("dual") {}
};

TEST_F(DualSimBoard, SettingsWithoutDescriptionDropTheBindingOfTheSimInUse) {
  const std::string slot =
      "\nconfig slot 'modem_1_1_2_dual'\n\toption sim1_profile 'p1'\n\toption sim2_profile 'p2'\n";
  // Names SIM 2 as the one in use, so sim2_profile is the binding at stake and sim1_profile must
  // stay in both rows.
  box_.write(kCurrentSim, "2\n");
  struct Case {
    std::optional<std::string> description;
    std::string slot_after;
  };
  // A description keeps the slot section whole; none removes the one profile line and leaves the
  // section itself.
  const Case cases[] = {
      {"saved", slot},
      {std::nullopt, "\nconfig slot 'modem_1_1_2_dual'\n\toption sim1_profile 'p1'\n"},
  };
  for (const Case& c : cases) {
    add_to("tarnmodem", tarnmodem_, slot);
    connection_settings s;
    s.protocol = "qmi";
    s.description = c.description;
    set_modem_config(kBus, modem_EC25, s);
    EXPECT_EQ(box_.read("/etc/config/tarnmodem"), tarnmodem_with(c.slot_after))
        << c.description.value_or("(none)");
  }
  // No readable current SIM file: the binding stays.
  box_.remove(kCurrentSim);
  add_to("tarnmodem", tarnmodem_, slot);
  set_modem_config(kBus, modem_EC25, connection_settings{});
  // Without a description the binding would be dropped, but no SIM can be named here, so neither
  // profile line is touched.
  EXPECT_EQ(box_.read("/etc/config/tarnmodem"), tarnmodem_with(slot));
}

const char kOtherCopy[] = "\nconfig network 'network_sim1'\n\toption apn 'other'\n";

TEST_F(DualSimBoard, CopyOfTheSimInUseFromTheCurrentSimFile) {
  modem_desc no_slot = modem_EC25;
  // Without a slot query the current SIM file decides alone, which is why no AT command may show
  // up at the end.
  no_slot.get_slot = nullptr;
  // The stale copy carries disabled and id, two options the new settings don't have. Both must
  // vanish, as the copy is rebuilt rather than merged.
  add_to("tarnmodem", tarnmodem_,
         std::string(kOtherCopy) + "\nconfig network 'network_sim2'\n\toption disabled '1'\n"
                                   "\toption id 'stale'\n");
  box_.write(kCurrentSim, "2\n");
  connection_settings s;
  s.protocol = "qmi";
  s.apn = "internet";
  s.username = "u";
  s.ttl = 65;
  s.ttl_ipv6 = 64;
  s.apn_use = 1;
  EXPECT_EQ(set_modem_dual_sim(kBus, no_slot, s, 0), 0);
  // Unlike the interface section, the copy holds ttl and ttl_ipv6 itself and has no disabled
  // option. The device is again looked up, because the settings name none.
  EXPECT_EQ(box_.read("/etc/config/tarnmodem"),
            tarnmodem_with(std::string(kOtherCopy) +
                           "\nconfig network 'network_sim2'\n\toption apn 'internet'\n"
                           "\toption apn_use '1'\n\toption proto 'qmi'\n"
                           "\toption device '/dev/cdc-wdm0'\n\toption username 'u'\n"
                           "\toption ttl '65'\n\toption ttl_ipv6 '64'\n\toption metric '40'\n"
                           "\toption roaming '0'\n\toption band_enable '0'\n"));
  EXPECT_EQ(sim_.received_commands(), Calls{});
}

TEST_F(DualSimBoard, SlotAnswerNamesTheSimElseTheFileElseNothing) {
  struct Case {
    const char* slot_reply;  // "AT+QUIMSLOT?"
    const char* current;     // current SIM file, nullptr: none
    const char* section;     // the copy written, "" none
  };
  // The modem's answer wins over the file: slot 1 gives network_sim1 although the file says 2.
  // After an error the file counts, and a missing file or a 0 gives no copy. The last number would
  // turn into 1 if cut to 32 bits, and a copy for SIM 1 would then be written by mistake.
  const Case cases[] = {
      {"\r\n+QUIMSLOT: 1\r\n\r\nOK\r\n", "2\n", "network_sim1"},
      {"\r\nERROR\r\n", "2\n", "network_sim2"},
      {"\r\nERROR\r\n", nullptr, ""},
      {"\r\nERROR\r\n", "0\n", ""},
      {"\r\nERROR\r\n", "4294967297\n", ""},  // 2^32 + 1 is no SIM 1 on any word size
  };
  modem_desc slotted = modem_EC25;
  slotted.get_slot = [](Bus, Desc) { return 1; };  // only its presence counts
  for (const Case& c : cases) {
    box_.write("/etc/config/tarnmodem", tarnmodem_);
    sim_.set_reply("AT+QUIMSLOT?", c.slot_reply);
    if (c.current) box_.write(kCurrentSim, c.current);
    else box_.remove(kCurrentSim);
    connection_settings s;
    s.apn = "a";
    set_modem_dual_sim(kBus, slotted, s, 0);
    const std::string copy =
        *c.section ? "\nconfig network '" + std::string(c.section) +
                         "'\n\toption apn 'a'\n\toption metric '40'\n\toption roaming '0'\n"
                         "\toption band_enable '0'\n"
                   : "";
    EXPECT_EQ(box_.read("/etc/config/tarnmodem"), copy.empty() ? tarnmodem_ : tarnmodem_with(copy))
        << c.slot_reply << " " << (c.current ? c.current : "(none)");
  }
}

// ---- reading back ---------------------------------------------------------------------------

struct ReadCase {
  const char* label;
  const char* options;  // of network.modem_1_1_2 and tarnmodem.modem_1_1_2
  const char* forced;
  const char* sim_config;
  const char* get_config;  // without "band_info" and "passthrough"
};

// Absent roaming reads as true and absent band_enable as false. get_sim_config gives an empty apn
// where get_config leaves the key out, and it alone reports apns and apn_use. In the second row
// the ttl '9' of the interface loses to the forced 65, and '64x' reads as 64. In the last row
// 'yes' isn't true for roaming, band_enable '2' is true but hides filter mode and list, and the
// broken apns text is left out.
const ReadCase kReadCases[] = {
    {"empty section", "", "", R"({"apn":"","roaming":true,"band_enable":false})",
     R"({"roaming":true,"band_enable":false})"},
    {"everything",
     "\toption proto 'qmi'\n\toption device '/dev/cdc-wdm0'\n\toption service 'lte'\n"
     "\toption apn 'internet'\n\toption auth 'PAP'\n\toption username 'u'\n"
     "\toption password 'p'\n\toption pincode '1234'\n\toption id 'cfg01'\n\toption mtu '1400'\n"
     "\toption roaming '0'\n\toption band_enable '1'\n\toption band_filter_mode '1'\n"
     "\toption band_list '[1,3]'\n\toption apns '[\"internet\"]'\n\toption apn_use '3'\n"
     "\toption ttl '9'\n",
     "\toption ttl '65'\n\toption ttl_ipv6 '64x'\n",
     R"({"protocol":"qmi","device":"/dev/cdc-wdm0","service":"lte","apn":"internet","auth":"PAP",)"
     R"("username":"u","password":"p","pin_code":"1234","ttl":65,"ttl_ipv6":64,"id":"cfg01",)"
     R"("mtu":"1400","roaming":false,"band_enable":true,"band_filter_mode":1,"band_list":[1,3],)"
     R"("apns":["internet"],"apn_use":3})",
     R"({"protocol":"qmi","device":"/dev/cdc-wdm0","service":"lte","apn":"internet","auth":"PAP",)"
     R"("username":"u","password":"p","pin_code":"1234","ttl":65,"ttl_ipv6":64,"id":"cfg01",)"
     R"("mtu":"1400","roaming":false,"band_enable":true,"band_filter_mode":1,"band_list":[1,3]})"},
    // Read as 64-bit numbers on every router, not cut at a 32-bit long's 2147483647.
    {"numbers past 32 bits", "\toption apn_use '4294967297'\n\toption band_enable '4294967297'\n",
     "\toption ttl '-4294967297'\n",
     R"({"apn":"","ttl":-4294967297,"roaming":true,"band_enable":true,"apn_use":4294967297})",
     R"({"ttl":-4294967297,"roaming":true,"band_enable":true})"},
    {"band filter 2, unparsable JSON",
     "\toption roaming 'yes'\n\toption band_enable '2'\n\toption band_filter_mode '1'\n"
     "\toption band_list '[1,3]'\n\toption apns '[broken'\n\toption apn_use 'x'\n",
     "",
     R"({"apn":"","roaming":false,"band_enable":true,"apn_use":0})",
     R"({"roaming":false,"band_enable":true})"},
};

TEST_F(InterfaceBoard, SettingsReadBackFromTheInterfaceSection) {
  for (const ReadCase& c : kReadCases) {
    add_to("network", network_, std::string("\nconfig interface 'modem_1_1_2'\n") + c.options);
    const std::string forced = std::string("\nconfig forceTTL 'modem_1_1_2'\n") + c.forced;
    box_.write("/etc/config/tarnmodem", *c.forced ? tarnmodem_with(forced) : tarnmodem_);
    JsonPtr sim_config(json_object());
    EXPECT_EQ(get_sim_config("network", "modem_1_1_2", sim_config.get()), 0);
    EXPECT_EQ(dump(sim_config.get()), c.sim_config) << c.label;

    JsonPtr args(json_pack("{s:s}", "bus", kBus));
    JsonPtr result(json_object());
    EXPECT_EQ(get_config(args.get(), result.get()), 0);
    // Its content depends on the band table and is compared in the RPC test. passthrough needs no
    // such step, because no reply is set up for it here and the key must be absent.
    json_object_del(result.get(), "band_info");
    EXPECT_EQ(dump(result.get()), c.get_config) << c.label;
  }
}

TEST_F(InterfaceBoard, PerSimCopyCarriesItsOwnTtl) {
  add_to("tarnmodem", tarnmodem_,
         "\nconfig network 'network_sim2'\n\toption proto 'qmi'\n\toption ttl '65'\n");
  // Here ttl comes from the section read, since a per-SIM copy stores it itself; for the interface
  // the same option is ignored in favour of forceTTL.
  JsonPtr obj(json_object());
  get_sim_config("tarnmodem", "network_sim2", obj.get());
  EXPECT_EQ(dump(obj.get()),
            R"({"protocol":"qmi","apn":"","ttl":65,"roaming":true,"band_enable":false})");
}

TEST_F(InterfaceBoard, GetConfigThroughTheRpcHost) {
  add_to("network", network_, "\nconfig interface 'modem_1_1_2'\n\toption proto 'qmi'\n");
  box_.set_ubus_reply("passthrough", "status", R"({"enable": false})");
  // "band_info" is what the band table gives the modem.
  JsonPtr bands(json_object());
  ASSERT_EQ(quectel_get_band_info(kBus, &modem_EC25, bands.get()), 0);
  JsonText bands_text(json_dumps(bands.get(), 0));
  RunResult r = box_.run({"tarn_modem_rpc", "call", "get_config"}, R"({"bus": "1-1.2"})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(R"({"protocol": "qmi", "roaming": true, "band_enable": false, )") +
                       R"("band_info": )" + bands_text.get() +
                       R"(, "passthrough": {"enable": false}})" "\n");

  // Without a bus (or an unknown one) only the band table, empty, and the service's answer.
  r = box_.run({"tarn_modem_rpc", "call", "get_config"}, "{}");
  // Without a bus no section is read, so even the roaming and band_enable defaults are missing.
  EXPECT_EQ(r.out, R"({"band_info": {}, "passthrough": {"enable": false}})" "\n");
  // An answer that isn't JSON leaves the passthrough key out while the rest is still printed.
  box_.set_ubus_reply("passthrough", "status", "not json");
  r = box_.run({"tarn_modem_rpc", "call", "get_config"}, R"({"bus": "2-1"})");
  // This bus has no section, yet one was named, so the defaults of an empty section appear.
  EXPECT_EQ(r.out, R"({"roaming": true, "band_enable": false, "band_info": {}})" "\n");
}

}  // namespace
