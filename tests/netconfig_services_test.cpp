// Router service writers: a start configuration plus one writer gives the exact UCI text, rule
// files and service commands (the sandbox's logging fakes).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_table.h"
#include "netconfig/services.h"
#include "platform/uci.h"
#include "support/nft.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Sandbox;
using tarn_test::SandboxOptions;
using Calls = std::vector<std::string>;

const char kBus[] = "1-1.2";
const char kNftDir[] = "/usr/share/nftables.d/chain-pre/mangle_postrouting/";

// The commands are started detached: wait (bounded) for the expected number, then a moment
// more so that a surplus one shows too.
Calls settled_calls(const Sandbox& box, size_t expected) {
  for (int i = 0; i < 300 && box.fake_calls().size() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // With 0 expected the loop ends at once, and this pause is then the whole time a wrongly started
  // command has to show up, hence the longer wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(expected == 0 ? 300 : 100));
  Calls calls = box.fake_calls();
  std::sort(calls.begin(), calls.end());
  return calls;
}

// Changes the first match. A missing pattern fails the test and returns the text as it was,
// because replace at npos would throw; the failure then names the pattern instead of ending the
// test with an exception.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

connection_settings qmi_on(const char* device) {
  connection_settings s;
  s.protocol = "qmi";
  s.device = device;
  return s;
}

// Works for a plain option as well, which comes back as one item, so metrics are checked with it
// too. An absent option gives an empty list, which some tests expect. The context is opened anew
// in each call, so the list comes from what the writer saved.
std::vector<std::string> list_of(const std::string& path) {
  TuciHandle uci = tuci_init();
  std::vector<std::string> items;
  tuci_get_list(uci.get(), path, items);
  return items;
}

// Replaces the whole package, so a second call in the same sandbox drops the earlier addresses. An
// empty argument writes an empty option, and the writers must treat that as not set.
void set_tracks(Sandbox& box, const std::string& v4, const std::string& v6) {
  box.write("/etc/config/tarnconfig", "\nconfig general 'general'\n\toption track_ip '" + v4 +
                                          "'\n\toption track_ipv6 '" + v6 + "'\n\n");
}

// ---- config_to_netdev -----------------------------------------------------------------------

TEST(ConfigToNetdev, ProtocolThenControlDevice) {
  Sandbox box;
  struct Case {
    const char* protocol;
    const char* device;  // nullptr: absent
    const char* netdev;
  };
  // The protocol is looked at first: 3g builds the name from the bus and ignores cdc-wdm1.
  // Otherwise a cdc-wdm device hands on its number, so cdc-wdm1 gives wwan1, and mhi_QMI0 gives
  // rmnet_mhi0. An absent, empty or serial device falls back to wwan0.
  const Case cases[] = {
      {"3g", "/dev/cdc-wdm1", "3g-modem_1_1_2"},
      {"qmi", nullptr, "wwan0"},
      {"qmi", "/dev/cdc-wdm0", "wwan0"},
      {"qmi", "/dev/cdc-wdm1", "wwan1"},
      {"qcm", "/dev/mhi_QMI0", "rmnet_mhi0"},
      {"ncm", "/dev/ttyUSB1", "wwan0"},
      {nullptr, "", "wwan0"},
  };
  for (const Case& c : cases) {
    connection_settings s;
    if (c.protocol) s.protocol = c.protocol;
    // Left unset for nullptr, which isn't the same as the empty string in the last row.
    if (c.device) s.device = c.device;
    std::string netdev;
    EXPECT_EQ(config_to_netdev(kBus, s, netdev), 0);
    EXPECT_EQ(netdev, c.netdev) << (c.device ? c.device : "(absent)");
  }
}

// ---- LED ------------------------------------------------------------------------------------

TEST(SetModemLed, DeviceAlwaysWrittenRestartOnlyWhenEnabled) {
  struct Case {
    const char* led_config;  // tarn_led text
    Calls calls;
  };
  // The restart hangs on led_enable alone, and a package without it counts as off; the dev option
  // must be written in each row.
  const Case cases[] = {
      {"\nconfig global 'global'\n\toption led_enable '1'\n\n", {"/etc/init.d/led [restart]"}},
      {"\nconfig global 'global'\n\toption led_enable '0'\n\n", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.write("/etc/config/tarn_led", c.led_config);
    const std::string before = box.read("/etc/config/system");
    EXPECT_EQ(set_modem_led(kBus, modem_EC25, qmi_on("/dev/cdc-wdm1")), 0);
    // The new dev line follows the mode line of the LED section, and the rest of the package must
    // stay the same.
    EXPECT_EQ(box.read("/etc/config/system"),
              replaced(before, "\toption mode 'link tx rx'\n",
                       "\toption mode 'link tx rx'\n\toption dev 'wwan1'\n"));
    EXPECT_EQ(settled_calls(box, c.calls.size()), c.calls) << c.led_config;
  }
}

// ---- pivlink --------------------------------------------------------------------------------

const char kPivlinkFresh[] =
    "\nconfig member 'modem_1_1_2'\n"
    "\toption interface 'modem_1_1_2'\n"
    "\toption disabled '0'\n"
    "\toption addr_type '4'\n"
    "\toption weight '1'\n"
    "\toption track_mode 'passive'\n"
    "\toption metric '40'\n"
    "\tlist tracks 'ping,1.1.1.1'\n"
    "\tlist tracks 'ping,8.8.8.8'\n"
    "\tlist tracks 'ping,208.67.222.222'\n"
    "\tlist tracks 'ping,208.67.220.220'\n"
    "\nconfig member 'modem_1_1_2_6'\n"
    "\toption interface 'modem_1_1_2_6'\n"
    "\toption disabled '0'\n"
    "\toption addr_type '6'\n"
    "\toption weight '1'\n"
    "\toption track_mode 'passive'\n"
    "\toption metric '40'\n"
    "\tlist tracks 'ping,2001:4860:4860::8844'\n"
    "\tlist tracks 'ping,2001:4860:4860::8888'\n"
    "\tlist tracks 'ping,2620:0:ccd::2'\n"
    "\tlist tracks 'ping,2620:0:ccc::2'\n\n";

TEST(SetModemPivlink, BothMembersCreatedWithDefaultTracks) {
  Sandbox box;
  EXPECT_EQ(set_modem_pivlink(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0")), 0);
  // The whole package equals the fresh text, so the writer must add nothing besides the two
  // members.
  EXPECT_EQ(box.read("/etc/config/pivlink"), kPivlinkFresh);
  EXPECT_EQ(settled_calls(box, 1), Calls{"pivlink [restart]"});
}

TEST(SetModemPivlink, ExistingMembersAreNotTouched) {
  Sandbox box;
  // Just a metric in each member: if the writer filled in missing options, or set its own metric,
  // the text would change.
  const std::string start =
      "\nconfig member 'modem_1_1_2'\n\toption metric '7'\n"
      "\nconfig member 'modem_1_1_2_6'\n\toption metric '8'\n\n";
  box.write("/etc/config/pivlink", start);
  set_modem_pivlink(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
  EXPECT_EQ(box.read("/etc/config/pivlink"), start);
  EXPECT_EQ(settled_calls(box, 0), Calls{});
}

TEST(SetModemPivlink, OnlyTheMissingV6MemberTakesItsMetricFromSecondWan6) {
  Sandbox box;
  // secondwan6 raises the metric of the IPv6 member from 40 to 50. The IPv4 member exists with
  // metric 7 and its own track, and its presence must not stop the IPv6 one from being added.
  const std::string start =
      "\nconfig member 'secondwan6'\n\toption interface 'wan6'\n"
      "\nconfig member 'modem_1_1_2'\n\toption metric '7'\n\tlist tracks 'ping,9.9.9.9'\n\n";
  box.write("/etc/config/pivlink", start);
  set_modem_pivlink(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
  const std::string fresh = kPivlinkFresh;
  // The IPv6 member is the second half of the fresh text, cut out from its heading on; the leading
  // newline is part of the search so that it supplies the blank line between sections.
  const std::string v6 = fresh.substr(fresh.find("\nconfig member 'modem_1_1_2_6'"));
  EXPECT_EQ(box.read("/etc/config/pivlink"),
            start.substr(0, start.size() - 1) + replaced(v6, "metric '40'", "metric '50'"));
  EXPECT_EQ(settled_calls(box, 1), Calls{"pivlink [restart]"});
}

// Each family's metric follows its own second WAN: "secondwan" for IPv4, "secondwan6" for IPv6.
struct SecondWanCase {
  const char* second_wans;  // sections of the package before the call
  const char* v4_metric;
  const char* v6_metric;
};

TEST(SecondWan, PivlinkMetricPerFamily) {
  // The first two rows keep the families apart: a lookup of the wrong name, or one that takes
  // secondwan6 for secondwan, would raise the wrong family's metric from 40 to 50.
  const SecondWanCase cases[] = {
      {"\nconfig member 'secondwan'\n", "50", "40"},
      {"\nconfig member 'secondwan6'\n", "40", "50"},
      {"\nconfig member 'secondwan'\n\nconfig member 'secondwan6'\n", "50", "50"},
  };
  for (const SecondWanCase& c : cases) {
    Sandbox box;
    box.write("/etc/config/pivlink", std::string(c.second_wans) + "\n");
    set_modem_pivlink(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
    EXPECT_EQ(list_of("pivlink.modem_1_1_2.metric"), Calls{c.v4_metric}) << c.second_wans;
    EXPECT_EQ(list_of("pivlink.modem_1_1_2_6.metric"), Calls{c.v6_metric}) << c.second_wans;
  }
}

TEST(SecondWan, Mwan3OnlyMemberMetricPerFamily) {
  const SecondWanCase cases[] = {
      {"\nconfig interface 'secondwan'\n", "5", "4"},
      {"\nconfig interface 'secondwan6'\n", "4", "5"},
  };
  for (const SecondWanCase& c : cases) {
    Sandbox box;
    box.write("/etc/config/mwan3", std::string(c.second_wans) + "\n");
    set_modem_mwan3(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
    EXPECT_EQ(list_of("mwan3.modem_1_1_2_only.metric"), Calls{c.v4_metric}) << c.second_wans;
    EXPECT_EQ(list_of("mwan3.modem_1_1_2_6_only.metric"), Calls{c.v6_metric}) << c.second_wans;
    // The balance member doesn't follow the second WAN; its metric stays 1 even in the secondwan6
    // row.
    EXPECT_EQ(list_of("mwan3.modem_1_1_2_6_balance.metric"), Calls{"1"}) << c.second_wans;
  }
}

// The IPv4 list: China, else the user's, else the default; IPv6: the user's, else the default.
struct TrackCase {
  const char* country;
  const char* track_ip;
  const char* track_ipv6;
  std::vector<std::string> v4, v6;
};

const std::vector<std::string> kDefaultV6 = {"2001:4860:4860::8844", "2001:4860:4860::8888",
                                             "2620:0:ccd::2", "2620:0:ccc::2"};
// Sized for the pivlink limit: "ping," takes 5 characters, so 5 + 26 fills an entry of 31 exactly.
const std::string kLong26 = "10.100.100.100.100.100.100";  // 26 characters
const std::vector<TrackCase> kTrackCases = {
    {"CN", "9.9.9.9", "2001:db8::1", {"223.5.5.5", "223.6.6.6", "119.29.29.29", "182.254.118.118"},
     {"2001:db8::1"}},
    {"CN", "", "", {"223.5.5.5", "223.6.6.6", "119.29.29.29", "182.254.118.118"}, kDefaultV6},
    {"DE", "1.2.3.4  5.6.7.8", "", {"1.2.3.4", "5.6.7.8"}, kDefaultV6},
    {"DE", "", " 2001:db8::1   2001:db8::2 ", {"1.1.1.1", "8.8.8.8", "208.67.222.222",
     "208.67.220.220"}, {"2001:db8::1", "2001:db8::2"}},
};

TEST(HealthChecks, PivlinkEntriesByCountryAndSetting) {
  for (const TrackCase& c : kTrackCases) {
    SandboxOptions options;
    options.country = c.country;
    Sandbox box(options);
    // Must come before the writer, which uses the setting while creating the members; existing
    // ones aren't updated later.
    set_tracks(box, c.track_ip, c.track_ipv6);
    set_modem_pivlink(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
    std::vector<std::string> v4, v6;
    for (const std::string& a : c.v4) v4.push_back("ping," + a);
    for (const std::string& a : c.v6) v6.push_back("ping," + a);
    EXPECT_EQ(list_of("pivlink.modem_1_1_2.tracks"), v4) << c.country << " " << c.track_ip;
    EXPECT_EQ(list_of("pivlink.modem_1_1_2_6.tracks"), v6) << c.country << " " << c.track_ipv6;
  }
}

TEST(HealthChecks, Mwan3EntriesByCountryAndSetting) {
  for (const TrackCase& c : kTrackCases) {
    SandboxOptions options;
    options.country = c.country;
    Sandbox box(options);
    set_tracks(box, c.track_ip, c.track_ipv6);
    set_modem_mwan3(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
    EXPECT_EQ(list_of("mwan3.modem_1_1_2.track_ip"), c.v4) << c.country << " " << c.track_ip;
    EXPECT_EQ(list_of("mwan3.modem_1_1_2_6.track_ip"), c.v6) << c.country << " " << c.track_ipv6;
  }
}

// Only the first 99 characters of a setting count, and a pivlink entry holds 31 (IPv4): an
// address cut by the limit or too long for an entry is left out, never used in part.
TEST(HealthChecks, AddressesBeyondTheLimitsAreLeftOut) {
  Sandbox box;
  std::string filler;
  for (int i = 0; i < 6; ++i) filler += "10.10.10." + std::to_string(100 + i) + " ";  // 78 chars
  set_tracks(box, filler + kLong26 + " 1.2.3.4", "");
  set_modem_pivlink(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
  set_modem_mwan3(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
  std::vector<std::string> kept;
  for (int i = 0; i < 6; ++i) kept.push_back("10.10.10." + std::to_string(100 + i));
  EXPECT_EQ(list_of("mwan3.modem_1_1_2.track_ip"), kept);

  set_tracks(box, kLong26 + " 1.2.3.4", "");
  // Existing members are left alone, so without this the new tracks would not be written and the
  // old list would be read.
  box.remove("/etc/config/pivlink");
  set_modem_pivlink(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
  EXPECT_EQ(list_of("pivlink.modem_1_1_2.tracks"), (std::vector<std::string>{
                                                       "ping," + kLong26, "ping,1.2.3.4"}));
  // One more character makes 5 + 27 = 32, too long for an entry. The address is skipped and the
  // next one is still taken.
  set_tracks(box, kLong26 + "0 1.2.3.4", "");
  box.remove("/etc/config/pivlink");
  set_modem_pivlink(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
  EXPECT_EQ(list_of("pivlink.modem_1_1_2.tracks"), std::vector<std::string>{"ping,1.2.3.4"});
}

// ---- mwan3 ----------------------------------------------------------------------------------

const char kMwan3Interface[] =
    "\nconfig interface 'modem_1_1_2'\n"
    "\toption enabled '1'\n"
    "\toption family 'ipv4'\n"
    "\toption reliability '1'\n"
    "\toption count '1'\n"
    "\toption timeout '2'\n"
    "\toption interval '5'\n"
    "\toption down '3'\n"
    "\toption up '8'\n"
    "\tlist track_ip '1.1.1.1'\n"
    "\tlist track_ip '8.8.8.8'\n"
    "\tlist track_ip '208.67.222.222'\n"
    "\tlist track_ip '208.67.220.220'\n"
    "\nconfig member 'modem_1_1_2_only'\n"
    "\toption interface 'modem_1_1_2'\n"
    "\toption metric '4'\n"
    "\toption weight '3'\n"
    "\nconfig member 'modem_1_1_2_balance'\n"
    "\toption interface 'modem_1_1_2'\n"
    "\toption metric '1'\n"
    "\toption weight '3'\n"
    "\nconfig interface 'modem_1_1_2_6'\n"
    "\toption enabled '1'\n"
    "\toption family 'ipv6'\n"
    "\toption reliability '1'\n"
    "\toption count '1'\n"
    "\toption timeout '2'\n"
    "\toption interval '5'\n"
    "\toption down '3'\n"
    "\toption up '8'\n"
    "\tlist track_ip '2001:4860:4860::8844'\n"
    "\tlist track_ip '2001:4860:4860::8888'\n"
    "\tlist track_ip '2620:0:ccd::2'\n"
    "\tlist track_ip '2620:0:ccc::2'\n"
    "\nconfig member 'modem_1_1_2_6_only'\n"
    "\toption interface 'modem_1_1_2_6'\n"
    "\toption metric '4'\n"
    "\toption weight '3'\n"
    "\nconfig member 'modem_1_1_2_6_balance'\n"
    "\toption interface 'modem_1_1_2_6'\n"
    "\toption metric '1'\n"
    "\toption weight '3'\n";

TEST(SetModemMwan3, InterfacesMembersAndPoliciesCreated) {
  Sandbox box;
  const std::string mwan3 = box.read("/etc/config/mwan3");
  const std::string tarn_mwan3 = box.read("/etc/config/tarn_mwan3");
  EXPECT_EQ(set_modem_mwan3(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0")), 0);

  // The IPv4 member joins behind wan_only in its policy. The IPv6 policy has no member yet, so its
  // line follows last_resort; the search text runs on to the first rule to pick that policy and
  // not an earlier one with the same option.
  std::string expected = replaced(mwan3, "\tlist use_member 'wan_only'\n",
                                  "\tlist use_member 'wan_only'\n"
                                  "\tlist use_member 'modem_1_1_2_only'\n");
  expected = replaced(expected, "\toption last_resort 'unreachable'\n\nconfig rule",
                      "\toption last_resort 'unreachable'\n\tlist use_member 'modem_1_1_2_6_only'\n"
                      "\nconfig rule");
  expected.pop_back();
  EXPECT_EQ(box.read("/etc/config/mwan3"), expected + kMwan3Interface + "\n");
  EXPECT_EQ(box.read("/etc/config/tarn_mwan3"),
            tarn_mwan3 + "config interface 'modem_1_1_2'\n\toption track_proto '0'\n\n");
  EXPECT_EQ(settled_calls(box, 1), Calls{"mwan3 [restart]"});
}

TEST(SetModemMwan3, SecondWanAndBalanceModeChooseMetricAndPolicyMember) {
  Sandbox box;
  // Mode 1 makes the balance member join the policy instead of the _only member, which is what the
  // check of default_poli shows.
  box.write("/etc/config/tarn_mwan3", "\nconfig mwan3 'mwan3'\n\toption mode '1'\n\n");
  // secondwan gives the IPv4 _only member metric 5. The IPv6 interface exists without its members,
  // and that alone must keep the writer from creating them or touching default_poli_v6.
  box.write("/etc/config/mwan3",
            "\nconfig interface 'secondwan'\n\toption family 'ipv4'\n"
            "\nconfig interface 'modem_1_1_2_6'\n\toption family 'ipv6'\n"
            "\nconfig policy 'default_poli'\n\tlist use_member 'modem_1_1_2_balance'\n"
            "\nconfig policy 'default_poli_v6'\n\n");
  set_modem_mwan3(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
  EXPECT_EQ(list_of("mwan3.modem_1_1_2_only.metric"), Calls{"5"});
  EXPECT_EQ(list_of("mwan3.modem_1_1_2_balance.metric"), Calls{"1"});
  // Appended even when the list holds it already; the IPv6 side existed and is left alone.
  EXPECT_EQ(list_of("mwan3.default_poli.use_member"),
            (Calls{"modem_1_1_2_balance", "modem_1_1_2_balance"}));
  EXPECT_EQ(list_of("mwan3.default_poli_v6.use_member"), Calls{});
  EXPECT_EQ(list_of("mwan3.modem_1_1_2_6_only.metric"), Calls{});
  EXPECT_EQ(settled_calls(box, 1), Calls{"mwan3 [restart]"});
}

TEST(SetModemMwan3, ExistingInterfacesAreNotTouched) {
  Sandbox box;
  const std::string mwan3 =
      "\nconfig interface 'modem_1_1_2'\n\toption family 'ipv4'\n"
      "\nconfig interface 'modem_1_1_2_6'\n\toption family 'ipv6'\n\n";
  // track_proto 1 differs from the 0 the writer would store, so an overwrite would show.
  const std::string tarn_mwan3 = "\nconfig interface 'modem_1_1_2'\n\toption track_proto '1'\n\n";
  box.write("/etc/config/mwan3", mwan3);
  box.write("/etc/config/tarn_mwan3", tarn_mwan3);
  set_modem_mwan3(kBus, modem_EC25, qmi_on("/dev/cdc-wdm0"));
  EXPECT_EQ(box.read("/etc/config/mwan3"), mwan3);
  EXPECT_EQ(box.read("/etc/config/tarn_mwan3"), tarn_mwan3);
  EXPECT_EQ(settled_calls(box, 0), Calls{});
}

// ---- TTL ------------------------------------------------------------------------------------

const char kTtlRule[] = "oifname \"wwan0\" ip ttl set 65\n";
// Neighbour discovery relies on ICMPv6 packets arriving with hop limit 255, so the rule passes
// over ICMPv6 and over packets at 255; rewriting those would break IPv6 on the link.
const char kHopRule[] =
    "oifname \"wwan0\" ip6 nexthdr != ipv6-icmp ip6 hoplimit != 255 ip6 hoplimit set 64\n";

TEST(SetModemTtl, Fw4RuleFilesFollowTheValues) {
  struct Case {
    int32_t ttl, ttl_ipv6;
    const char* section;  // the tarnmodem section after the call, "" when gone
    const char* ttl_file;
    const char* hop_file;
  };
  // A zero means not forced: its option is taken out and its rule file removed. The section that
  // remains changes type from modem to forceTTL and keeps traffic_auto_save; with both values zero
  // the whole section goes, traffic_auto_save included.
  const Case cases[] = {
      {65, 0, "\nconfig forceTTL 'modem_1_1_2'\n\toption traffic_auto_save '1'\n"
              "\toption ttl '65'\n\toption dev 'wwan0'\n", kTtlRule, ""},
      {0, 64, "\nconfig forceTTL 'modem_1_1_2'\n\toption traffic_auto_save '1'\n"
              "\toption ttl_ipv6 '64'\n\toption dev 'wwan0'\n", "", kHopRule},
      {0, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    Sandbox box;
    const std::string global = box.read("/etc/config/tarnmodem");
    box.write("/etc/config/tarnmodem", global +
              "config modem 'modem_1_1_2'\n\toption traffic_auto_save '1'\n"
              "\toption ttl '1'\n\toption ttl_ipv6 '2'\n\n");
    // Both files exist beforehand; a row with a zero therefore checks a real deletion and one with
    // a value an overwrite.
    box.write(std::string(kNftDir) + "01-modem-ttl-wwan0.nft", "old\n");
    box.write(std::string(kNftDir) + "01-modem-hoplimit-wwan0.nft", "old\n");
    const std::string firewall = box.read("/etc/config/firewall");
    connection_settings s = qmi_on("/dev/cdc-wdm0");
    s.ttl = c.ttl;
    s.ttl_ipv6 = c.ttl_ipv6;
    EXPECT_EQ(set_modem_ttl(kBus, modem_EC25, s), 0);
    std::string expected = global;
    if (*c.section) expected = global.substr(0, global.size() - 1) + c.section + "\n";
    EXPECT_EQ(box.read("/etc/config/tarnmodem"), expected) << c.ttl << "/" << c.ttl_ipv6;
    EXPECT_EQ(box.read("/etc/config/firewall"), firewall);
    EXPECT_EQ(box.read(std::string(kNftDir) + "01-modem-ttl-wwan0.nft"), c.ttl_file);
    // The read above gives an empty text for a missing file as well, so a file emptied instead of
    // deleted is told apart here.
    EXPECT_EQ(box.exists(std::string(kNftDir) + "01-modem-ttl-wwan0.nft"), c.ttl != 0);
    EXPECT_EQ(box.read(std::string(kNftDir) + "01-modem-hoplimit-wwan0.nft"), c.hop_file);
    EXPECT_EQ(box.exists(std::string(kNftDir) + "01-modem-hoplimit-wwan0.nft"), c.ttl_ipv6 != 0);
    for (const char* file : {"01-modem-ttl-wwan0.nft", "01-modem-hoplimit-wwan0.nft"})
      if (box.exists(std::string(kNftDir) + file))
        tarn_test::expect_nft_accepts(box.path(std::string(kNftDir) + file));
    // One reload in each row, also when both files were removed, because the old rules stay loaded
    // until fw4 loads its files again.
    EXPECT_EQ(settled_calls(box, 1), Calls{"/sbin/fw4 [reload]"});
  }
}

// The check the rule files above pass is a real one: nft refuses what fw4's reload would.
TEST(NftCheck, RefusesWhatFw4WouldNotLoad) {
  Sandbox box;
  const std::string file = std::string(kNftDir) + "01-modem-ttl-wwan0.nft";
  // The TTL field has 8 bits, so 255 is the highest value and nft rejects 300.
  box.write(file, "oifname \"wwan0\" ip ttl set 300\n");
  tarn_test::NftCheck check = tarn_test::nft_check_rule_file(box.path(file));
  // Where nft can't be run there is no verdict to judge, so the test is skipped rather than
  // passed.
  if (!check.ran) GTEST_SKIP() << check.skip_reason;
  EXPECT_FALSE(check.accepted);
  EXPECT_NE(check.output.find("exceeds valid range"), std::string::npos) << check.output;
}

const char kTtlInclude[] =
    "\nconfig include 'modem_1_1_2'\n\toption type 'script'\n"
    "\toption path '/usr/bin/set_modem_ttl'\n\toption reload '1'\n";

TEST(SetModemTtl, WithoutFw4AFirewallIncludeRunsTheScript) {
  struct Case {
    int32_t ttl, ttl_ipv6;
    bool include;  // the firewall section after the call
    Calls calls;
  };
  // The include stays while a value is set and goes when both are zero. With both set nothing is
  // started here; with a zero among them the script runs at once.
  const Case cases[] = {
      {64, 64, true, {}},
      {64, 0, true, {"/usr/bin/set_modem_ttl"}},
      {0, 0, false, {"/usr/bin/set_modem_ttl"}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    // The absence of this program selects the include form over rule files.
    box.remove("/sbin/fw4");
    const std::string firewall = box.read("/etc/config/firewall");
    const std::string global = box.read("/etc/config/tarnmodem");
    // The include is present before each row, so the first two also show that the writer leaves a
    // single copy instead of adding another.
    box.write("/etc/config/firewall", firewall.substr(0, firewall.size() - 1) + kTtlInclude + "\n");
    connection_settings s = qmi_on("/dev/cdc-wdm0");
    s.ttl = c.ttl;
    s.ttl_ipv6 = c.ttl_ipv6;
    set_modem_ttl(kBus, modem_EC25, s);
    EXPECT_EQ(box.read("/etc/config/firewall"),
              c.include ? firewall.substr(0, firewall.size() - 1) + kTtlInclude + "\n" : firewall);
    std::string section;
    if (c.ttl)
      section = "\nconfig forceTTL 'modem_1_1_2'\n\toption dev 'wwan0'\n\toption ttl '64'\n";
    if (c.ttl_ipv6) section += "\toption ttl_ipv6 '64'\n";
    EXPECT_EQ(box.read("/etc/config/tarnmodem"),
              section.empty() ? global : global.substr(0, global.size() - 1) + section + "\n");
    EXPECT_EQ(settled_calls(box, c.calls.size()), c.calls) << c.ttl << "/" << c.ttl_ipv6;
  }
}

// The netdev is quoted in the rule: a bus that would carry a quote into it gets no rule file.
TEST(SetModemTtl, NetdevThatIsNotAPlainNameWritesNoRule) {
  Sandbox box;
  connection_settings s;
  // With 3g the netdev name is built from the bus, which is how the quote could get into the rule.
  s.protocol = "3g";
  s.ttl = 65;
  set_modem_ttl("1-1\" accept #", modem_EC25, s);
  // The plain bus in the same sandbox proves that rules are written at all; exactly one file must
  // be there afterwards.
  set_modem_ttl("1-1.2", modem_EC25, s);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(box.path(kNftDir)))
    files.push_back(entry.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"01-modem-ttl-3g-modem_1_1_2.nft"});
  EXPECT_EQ(box.read(std::string(kNftDir) + "01-modem-ttl-3g-modem_1_1_2.nft"),
            "oifname \"3g-modem_1_1_2\" ip ttl set 65\n");
  tarn_test::expect_nft_accepts(box.path(std::string(kNftDir) + "01-modem-ttl-3g-modem_1_1_2.nft"));
}

// ---- firewall zone --------------------------------------------------------------------------

TEST(SetModemFirewall, JoinsTheWanZoneUnlessItIsAnEntryOfIt) {
  Sandbox box;
  const std::string firewall = box.read("/etc/config/firewall");
  set_modem_firewall(kBus, modem_EC25, {});
  const std::string joined = replaced(firewall, "\tlist network 'wan6'\n",
                                      "\tlist network 'wan6'\n\tlist network 'modem_1_1_2'\n");
  EXPECT_EQ(box.read("/etc/config/firewall"), joined);
  // A second call with the entry present must not add it twice.
  set_modem_firewall(kBus, modem_EC25, {});
  EXPECT_EQ(box.read("/etc/config/firewall"), joined);

  // Another modem's interface whose name begins with this one's keeps nothing out.
  const std::string longer = replaced(firewall, "\tlist network 'wan6'\n",
                                      "\tlist network 'wan6'\n\tlist network 'modem_1_1_2_3'\n");
  box.write("/etc/config/firewall", longer);
  set_modem_firewall(kBus, modem_EC25, {});
  // A plain text search would find modem_1_1_2 inside modem_1_1_2_3 and wrongly skip the entry, so
  // whole names have to be compared.
  EXPECT_EQ(box.read("/etc/config/firewall"),
            replaced(longer, "\tlist network 'modem_1_1_2_3'\n",
                     "\tlist network 'modem_1_1_2_3'\n\tlist network 'modem_1_1_2'\n"));

  // The old single-option form, its entries separated by blanks.
  const std::string option = replaced(firewall, "\tlist network 'wan'\n\tlist network 'wan6'\n",
                                      "\toption network 'wan wan6 modem_1_1_2'\n");
  // The third word of the option is the modem, so the zone already has it and the option must keep
  // its form, not turn into a list.
  box.write("/etc/config/firewall", option);
  set_modem_firewall(kBus, modem_EC25, {});
  EXPECT_EQ(box.read("/etc/config/firewall"), option);
  // The zone writer starts no command itself in any of the four calls.
  EXPECT_EQ(settled_calls(box, 0), Calls{});
}

}  // namespace
