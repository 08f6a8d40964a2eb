// Router services that follow a modem's interface: LED, multi-WAN, forced TTL, WAN zone.
#include "netconfig/services.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "modem/names.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/uci.h"

namespace {

constexpr size_t kTrackSettingChars = 99;
constexpr size_t kPivlinkEntryV4Chars = 31;  // "ping," and the address
constexpr size_t kPivlinkEntryV6Chars = 63;
constexpr size_t kLedEnableSize = 4;
constexpr size_t kModeSize = 32;
constexpr size_t kCountrySize = 4;
constexpr size_t kRuleChars = 127;
// fw4 pulls the files found here into its mangle_postrouting chain ahead of its own rules, so each
// holds a bare rule without table or chain.
constexpr char kNftDir[] = "/usr/share/nftables.d/chain-pre/mangle_postrouting/";

using Tracks = const char* const[4];
constexpr Tracks kChinaTracksV4 = {"223.5.5.5", "223.6.6.6", "119.29.29.29", "182.254.118.118"};
constexpr Tracks kDefaultTracksV4 = {"1.1.1.1", "8.8.8.8", "208.67.222.222", "208.67.220.220"};
constexpr Tracks kDefaultTracksV6 = {"2001:4860:4860::8844", "2001:4860:4860::8888",
                                     "2620:0:ccd::2", "2620:0:ccc::2"};

std::string names_sec4(const std::string& bus) {
  std::string sec4;
  bus_to_uci_section(bus, sec4);
  return sec4;
}

std::string names_sec6(const std::string& bus) {
  std::string sec6;
  bus_to_interface_v6(bus, sec6);
  return sec6;
}

// Asking for a section without naming an option gives its type, and a section that exists has one;
// an empty answer therefore means it is missing.
bool section_exists(tuci_context* uci, std::string_view package, const std::string& section) {
  std::string type;
  tuci_get_name(uci, package, section, nullptr, type);
  return !type.empty();
}

// The blank-separated words of text that end within its first `limit` characters: a word the
// limit would split is left out rather than used in part.
std::vector<std::string> words_within(const std::string& text, size_t limit) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    if (end > limit) break;
    words.push_back(text.substr(start, end - start));
    pos = end;
  }
  return words;
}

// The addresses of a track setting; only its first 99 characters count.
std::vector<std::string> setting_addresses(const std::string& setting) {
  return words_within(setting, kTrackSettingChars);
}

std::vector<std::string> user_tracks(tuci_context* uci, std::string_view path) {
  std::string setting;
  tuci_get(uci, path, setting);
  return setting_addresses(setting);
}

bool country_is_china() {
  std::string code;
  return read_tarn_country_code(code, kCountrySize) == 0 && code == "CN";
}

// The user's track addresses at path, or the defaults when there are none.
std::vector<std::string> user_tracks_or(tuci_context* uci, std::string_view path,
                                        const Tracks& defaults) {
  std::vector<std::string> user = user_tracks(uci, path);
  if (user.empty()) user.assign(std::begin(defaults), std::end(defaults));
  return user;
}

// The country comes first: with code CN the user's "track_ip" is not even read, whereas tracks_v6
// has no country case and looks at the user's setting each time.
std::vector<std::string> tracks_v4(tuci_context* uci) {
  if (country_is_china()) return {std::begin(kChinaTracksV4), std::end(kChinaTracksV4)};
  return user_tracks_or(uci, "tarnconfig.general.track_ip", kDefaultTracksV4);
}

std::vector<std::string> tracks_v6(tuci_context* uci) {
  return user_tracks_or(uci, "tarnconfig.general.track_ipv6", kDefaultTracksV6);
}

// The value is only a view, so the text behind it must live until create_section returns.
struct Option {
  const char* name;
  std::string_view value;
};

// "package.section" of the type, then its options in order: one path built, one loop.
void create_section(tuci_context* uci, std::string_view package, const std::string& section,
                    const char* type, std::initializer_list<Option> options) {
  // The section is set before its options, which need it to exist. Nothing is committed here; the
  // calling writer commits once the sections of the package are in place.
  const std::string path = joined({package, ".", section});
  tuci_set(uci, path, type);
  for (const Option& option : options)
    tuci_set(uci, joined({path, ".", option.name}), option.value);
}

// A pivlink entry that would not fit the service's track field is left out.
void add_pivlink_tracks(tuci_context* uci, const std::string& section,
                        const std::vector<std::string>& addresses, size_t entry_chars) {
  // With "ping," taking 5 characters, 31 leaves 26 for an IPv4 address and 63 leaves 58 for an
  // IPv6 one, more than their usual written forms of at most 15 and 39 need.
  const std::string path = joined({"pivlink.", section, ".tracks"});
  for (const std::string& address : addresses) {
    std::string entry = "ping," + address;
    if (entry.size() <= entry_chars) tuci_add_list(uci, path, entry);
  }
}

void create_pivlink_member(tuci_context* uci, const std::string& section, const char* addr_type,
                           bool second_wan) {
  create_section(uci, "pivlink", section, "member",
                 {{"interface", section},
                  {"disabled", "0"},
                  {"addr_type", addr_type},
                  {"weight", "1"},
                  {"track_mode", "passive"},
                  {"metric", second_wan ? "50" : "40"}});
}

void create_mwan3_member(tuci_context* uci, const std::string& name, const std::string& interface,
                         const char* metric) {
  create_section(uci, "mwan3", name, "member",
                 {{"interface", interface}, {"metric", metric}, {"weight", "3"}});
}

// Sets up one address family: the interface, its tracks, two members and the policy entry that
// picks one of them. It adds to lists, so it must run only for a section that was missing; a
// second run would add the same tracks again.
void create_mwan3_interface(tuci_context* uci, const std::string& section, const char* family,
                            const std::vector<std::string>& tracks, bool second_wan,
                            const char* policy) {
  // With interval 5 and down 3, mwan3 takes the link as lost after three failed checks 5 seconds
  // apart, and wants eight good ones before using it again.
  create_section(uci, "mwan3", section, "interface",
                 {{"enabled", "1"},
                  {"family", family},
                  {"reliability", "1"},
                  {"count", "1"},
                  {"timeout", "2"},
                  {"interval", "5"},
                  {"down", "3"},
                  {"up", "8"}});
  const std::string track_path = joined({"mwan3.", section, ".track_ip"});
  for (const std::string& track : tracks) tuci_add_list(uci, track_path, track);

  // Both members exist, but only one joins the policy. mwan3 prefers the lowest metric and shares
  // traffic among equal ones by weight, so metric 1 puts "_balance" on a par with other members at
  // 1, while 4 or 5 makes "_only" wait behind lower ones.
  const std::string only = section + "_only", balance = section + "_balance";
  create_mwan3_member(uci, only, section, second_wan ? "5" : "4");
  create_mwan3_member(uci, balance, section, "1");

  // A mode starting with "1" picks the balance member; an unset mode falls to "_only".
  std::string mode;
  tuci_get(uci, "tarn_mwan3.mwan3.mode", mode, kModeSize);
  tuci_add_list(uci, joined({"mwan3.", policy, ".use_member"}),
                !mode.empty() && mode[0] == '1' ? balance : only);
}

void remove_file(const std::string& router_path) {
  if (path_exists(router_path)) std::remove(root_path(router_path).c_str());
}

// "01-modem-<name>-<netdev>.nft" holds the one line "oifname "<netdev>" <rule> <value>"; with
// no value the file goes.
void write_rule_file(const std::string& netdev, const char* name, const char* rule,
                     int32_t value) {
  // For "wwan0" and ttl 64 this is "01-modem-ttl-wwan0.nft" holding: oifname "wwan0" ip ttl set
  // 64. One file per rule and device lets each be replaced or removed on its own.
  const std::string path = joined({kNftDir, "01-modem-", name, "-", netdev, ".nft"});
  if (value == 0) {
    remove_file(path);
    return;
  }
  const std::string line =
      joined({"oifname \"", netdev, "\" ", rule, " ", decimal_text(value), "\n"});
  if (path.size() <= kRuleChars && line.size() <= kRuleChars) write_file(path, line);
}

void write_nft_rules(const std::string& netdev, int32_t ttl, int32_t ttl_ipv6) {
  // The netdev goes into a file name and between the quotes of a rule.
  if (!is_plain_name(netdev)) return;
  write_rule_file(netdev, "ttl", "ip ttl set", ttl);
  // Neighbour discovery relies on a hop limit of 255, and receivers drop its messages with any
  // other value, so ICMPv6 and packets at 255 are left alone.
  write_rule_file(netdev, "hoplimit",
                  "ip6 nexthdr != ipv6-icmp ip6 hoplimit != 255 ip6 hoplimit set", ttl_ipv6);
}

// 0 removes the option instead of storing it, so a value from an earlier call does not outlive the
// change.
void set_or_delete_number(tuci_context* uci, const std::string& section, const char* option,
                          int32_t value) {
  const std::string path = joined({"tarnmodem.", section, ".", option});
  if (value != 0) tuci_set(uci, path, decimal_text(value));
  else tuci_delete(uci, path);
}

}  // namespace

bool is_plain_name(std::string_view name) {
  // The loop below would pass an empty name.
  if (name.empty()) return false;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-';
    if (!plain) return false;
  }
  return true;
}

int config_to_netdev(const std::string& bus, const connection_settings& settings,
                     std::string& out) {
  // Comes before the device tests because a 3g interface is named after its netifd section,
  // whatever control device is set.
  if (settings.protocol && *settings.protocol == "3g") {
    out = "3g-" + names_sec4(bus);
    return 0;
  }
  const std::string_view device = settings.device ? std::string_view(*settings.device) : "";
  if (!settings.device || contains(device, "wdm0")) out = "wwan0";
  else if (contains(device, "wdm1")) out = "wwan1";
  else if (contains(device, "mhi_QMI0")) out = "rmnet_mhi0";
  else out = "wwan0";
  return 0;
}

int set_modem_led(const std::string& bus, const modem_desc&,
                  const connection_settings& settings) {
  std::string netdev, enable;
  config_to_netdev(bus, settings, netdev);
  TuciHandle uci = tuci_init();
  if (!uci) return 0;
  // Stored even with the LED switched off, so the right device is there once it is turned on.
  tuci_set(uci.get(), "system.led_3gnet.dev", netdev);
  tuci_commit(uci.get(), "system");
  tuci_get(uci.get(), "tarn_led.global.led_enable", enable, kLedEnableSize);
  tuci_free(uci);
  if (enable == "1") fork_exec("/etc/init.d/led restart");
  return 0;
}

int set_modem_pivlink(const std::string& bus, const modem_desc&, const connection_settings&) {
  const std::string sec4 = names_sec4(bus), sec6 = names_sec6(bus);
  TuciHandle uci = tuci_init();
  if (!uci) return 0;
  tuci_context* ctx = uci.get();
  // All four questions are asked before anything is created, and sections already there keep their
  // contents, hand edits included.
  bool has_v4 = section_exists(ctx, "pivlink", sec4);
  bool has_v6 = section_exists(ctx, "pivlink", sec6);
  bool second_wan = section_exists(ctx, "pivlink", "secondwan");
  bool second_wan6 = section_exists(ctx, "pivlink", "secondwan6");

  if (!has_v4) {
    create_pivlink_member(ctx, sec4, "4", second_wan);
    add_pivlink_tracks(ctx, sec4, tracks_v4(ctx), kPivlinkEntryV4Chars);
  }
  if (!has_v6) {
    create_pivlink_member(ctx, sec6, "6", second_wan6);
    add_pivlink_tracks(ctx, sec6, tracks_v6(ctx), kPivlinkEntryV6Chars);
  }
  // A call that found both sections leaves the service running undisturbed.
  if (!has_v4 || !has_v6) {
    tuci_commit(ctx, "pivlink");
    fork_exec("pivlink restart");
  }
  return 0;
}

int set_modem_mwan3(const std::string& bus, const modem_desc&, const connection_settings&) {
  const std::string sec4 = names_sec4(bus), sec6 = names_sec6(bus);
  TuciHandle uci = tuci_init();
  if (!uci) return 0;
  tuci_context* ctx = uci.get();
  bool has_v4 = section_exists(ctx, "mwan3", sec4);
  bool has_v6 = section_exists(ctx, "mwan3", sec6);
  bool second_wan = section_exists(ctx, "mwan3", "secondwan");
  bool second_wan6 = section_exists(ctx, "mwan3", "secondwan6");

  // Checked apart from the mwan3 sections and committed on its own; creating it does not cause a
  // restart.
  if (!section_exists(ctx, "tarn_mwan3", sec4)) {
    create_section(ctx, "tarn_mwan3", sec4, "interface", {{"track_proto", "0"}});
    tuci_commit(ctx, "tarn_mwan3");
  }
  if (!has_v4)
    create_mwan3_interface(ctx, sec4, "ipv4", tracks_v4(ctx), second_wan, "default_poli");
  if (!has_v6)
    create_mwan3_interface(ctx, sec6, "ipv6", tracks_v6(ctx), second_wan6, "default_poli_v6");
  if (!has_v4 || !has_v6) {
    tuci_commit(ctx, "mwan3");
    fork_exec("mwan3 restart");
  }
  return 0;
}

// Where fw4 is present the rules are files written below; elsewhere a firewall include runs the
// script. The "tarnmodem" section is kept in both cases, and with both values 0 the section and
// the include or rule files go.
int set_modem_ttl(const std::string& bus, const modem_desc&,
                  const connection_settings& settings) {
  const std::string sec4 = names_sec4(bus);
  std::string netdev;
  config_to_netdev(bus, settings, netdev);
  const bool fw4 = path_exists("/sbin/fw4");
  // One value is enough: ttl 64 with ttl_ipv6 0 keeps the section, and the zero side is deleted by
  // set_or_delete_number.
  const bool forced = settings.ttl != 0 || settings.ttl_ipv6 != 0;

  TuciHandle uci = tuci_init();
  if (uci) {
    tuci_context* ctx = uci.get();
    if (!forced) {
      tuci_delete(ctx, "tarnmodem." + sec4);
      if (!fw4) tuci_delete(ctx, "firewall." + sec4);
    } else {
      create_section(ctx, "tarnmodem", sec4, "forceTTL", {{"dev", netdev}});
      set_or_delete_number(ctx, sec4, "ttl", settings.ttl);
      set_or_delete_number(ctx, sec4, "ttl_ipv6", settings.ttl_ipv6);
      if (!fw4)
        create_section(ctx, "firewall", sec4, "include",
                       {{"type", "script"}, {"path", "/usr/bin/set_modem_ttl"}, {"reload", "1"}});
    }
    tuci_commit(ctx, "tarnmodem");
    tuci_commit(ctx, "firewall");
    tuci_free(uci);
  }

  // The files must be in place before the reload below, which is when fw4 reads them. The values
  // are passed as they are, so a 0 removes the matching file.
  if (fw4) write_nft_rules(netdev, settings.ttl, settings.ttl_ipv6);
  sync();
  if (fw4) fork_exec("/sbin/fw4 reload");
  else if ((settings.ttl == 0 || settings.ttl_ipv6 == 0) &&
           router_command_present("/usr/bin/set_modem_ttl", "TTL rules without fw4"))
    fork_exec("/usr/bin/set_modem_ttl");
  return 0;
}

int set_modem_firewall(const std::string& bus, const modem_desc&, const connection_settings&) {
  const std::string sec4 = names_sec4(bus);
  TuciHandle uci = tuci_init();
  if (!uci) return 0;
  // The whole list is read: a cut value could hide <sec4> and add it twice. Entries are
  // compared whole: "modem_1_1_2_3" in the zone says nothing about "modem_1_1_2".
  std::string networks;
  // Sections count from 0, so index 1 is the second zone, the same one the "@zone[1]" path below
  // adds to.
  tuci_get_idx(uci.get(), "firewall.@zone", 1, "network", networks);
  const std::vector<std::string> members = words_within(networks, networks.size());
  if (std::find(members.begin(), members.end(), sec4) == members.end()) {
    tuci_add_list(uci.get(), "firewall.@zone[1].network", sec4);
    tuci_commit(uci.get(), "firewall");
  }
  return 0;
}
