// The modem's netifd interface section and the per-SIM copies of its settings.
#include "netconfig/interface.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "modem/common/registration.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/activity.h"
#include "netconfig/services.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uci.h"

namespace {

constexpr std::chrono::seconds kReloadPause{3};
constexpr size_t kCurrentSimSize = 8;
constexpr size_t kNodeSize = 50;
constexpr size_t kOptionSize = 1024;
constexpr char kCurrentSimTmpPath[] = "/tmp/run/dual_sim/";

// Writes the options of one section through a handle; "given" values only.
class SectionWriter {
 public:
  SectionWriter(tuci_context* uci, std::string package, std::string section)
      : uci_(uci), prefix_(package + "." + section + ".") {}

  void set(const char* option, std::string_view value) { tuci_set(uci_, prefix_ + option, value); }
  void set_given(const char* option, const std::optional<std::string>& value) {
    if (value) set(option, *value);
  }
  void set_or_delete(const char* option, const std::optional<std::string>& value) {
    if (value) set(option, *value);
    else tuci_delete(uci_, prefix_ + option);
  }
  void set_flag(const char* option, bool on) { set(option, on ? "1" : "0"); }
  void set_number_or_delete(const char* option, int32_t value) {
    if (value != 0) set(option, std::to_string(value));
    else tuci_delete(uci_, prefix_ + option);
  }

 private:
  tuci_context* uci_;
  std::string prefix_;
};

std::string section_of(const std::string& bus) {
  std::string sec4;
  bus_to_uci_section(bus, sec4);
  return sec4;
}

// "device" and "node", or the node under the QMI port for the QMI protocols without a device.
void write_device(SectionWriter& out, const std::string& bus, const modem_desc& desc,
                  const connection_settings& settings) {
  if (settings.device) {
    out.set("device", *settings.device);
    std::string node;
    if (find_usbnode_by_device(bus, desc, *settings.device, node) == 0)
      out.set("node", cut_to_buffer(std::move(node), kNodeSize));
    return;
  }
  const std::string protocol = settings.protocol.value_or("");
  std::string device;
  if ((protocol == "qcm" || protocol == "qmi") &&
      find_device_by_port(bus, device, desc.qmi_port) == 0)
    out.set("device", device);
}

bool wants_raw_ip(const modem_desc& desc, const connection_settings& settings) {
  return (desc.features & FEATURE_RAW_IP) && settings.device &&
         contains(*settings.device, "/dev/cdc-wdm");
}

void write_band_filter(SectionWriter& out, const connection_settings& settings) {
  out.set_flag("band_enable", settings.band_enable);
  if (!settings.band_enable) return;
  out.set_given("band_list", settings.band_list);
  out.set_flag("band_filter_mode", settings.band_filter_mode == 1);
}

// The options both the interface and its per-SIM copies carry after the device.
void write_dial_options(SectionWriter& out, const connection_settings& settings) {
  out.set_given("pincode", settings.pin_code);
  out.set_given("dialnumber", settings.dial_number);
  out.set_given("username", settings.username);
  out.set_given("password", settings.password);
  out.set_given("auth", settings.auth);
  out.set_or_delete("id", settings.id);
  out.set_given("mtu", settings.mtu);
}

void write_interface(SectionWriter& out, const std::string& bus, const modem_desc& desc,
                     const connection_settings& settings) {
  out.set_given("service", settings.service);
  out.set_or_delete("apn", settings.apn);
  out.set_or_delete("apns", settings.apns);
  out.set_given("proto", settings.protocol);
  write_device(out, bus, desc, settings);
  write_dial_options(out, settings);
  if (wants_raw_ip(desc, settings)) out.set("raw_ip", "1");
  out.set("metric", "40");
  out.set("disabled", "1");
  out.set_flag("roaming", settings.roaming);
  write_band_filter(out, settings);
  out.set_number_or_delete("apn_use", settings.apn_use);
}

void write_sim_copy(SectionWriter& out, const std::string& bus, const modem_desc& desc,
                    const connection_settings& settings) {
  out.set_given("service", settings.service);
  out.set_or_delete("apn", settings.apn);
  out.set_or_delete("apns", settings.apns);
  out.set_number_or_delete("apn_use", settings.apn_use);
  out.set_given("proto", settings.protocol);
  write_device(out, bus, desc, settings);
  write_dial_options(out, settings);
  if (settings.ttl != 0) out.set("ttl", std::to_string(settings.ttl));
  if (settings.ttl_ipv6 != 0) out.set("ttl_ipv6", std::to_string(settings.ttl_ipv6));
  if (wants_raw_ip(desc, settings)) out.set("raw_ip", "1");
  out.set("metric", "40");
  out.set_flag("roaming", settings.roaming);
  write_band_filter(out, settings);
}

// Settings that are not a saved profile take the SIM in use off its profile binding. The SIM
// number is a single character, so the option name stays a plain name.
void drop_profile_binding(tuci_context* uci, const std::string& sec4) {
  if (!is_plain_name(sec4)) return;
  std::string current;
  const std::string path = kCurrentSimTmpPath + sec4 + "/current_sim";
  if (read_file_oneline(path, current, kCurrentSimSize) != 0 || current.empty()) return;
  tuci_delete(uci, "tarnmodem." + sec4 + "_dual.sim" + current.substr(0, 1) + "_profile");
  tuci_commit(uci, "tarnmodem");
}

void run_service_writers(const std::string& bus, const modem_desc& desc,
                         const connection_settings& settings) {
  set_modem_led(bus, desc, settings);
  if (path_exists("/proc/tarn-pivlink/status")) set_modem_pivlink(bus, desc, settings);
  else if (router_command_present("mwan3", "multi-WAN configuration"))
    set_modem_mwan3(bus, desc, settings);
  set_modem_ttl(bus, desc, settings);
  set_modem_firewall(bus, desc, settings);
}

std::string read_option(tuci_context* uci, const std::string& package, const std::string& section,
                        const char* option) {
  std::string value;
  tuci_get_name(uci, package, section, option, value, kOptionSize);
  return value;
}

struct ReportRules {
  bool apn_always;    // "apn" also when empty
  bool profile_keys;  // "apns" and "apn_use"
};

void report_settings(const std::string& package, const std::string& section, json_t* obj,
                     ReportRules rules) {
  TuciHandle uci = tuci_init();
  if (!uci) return;
  auto read = [&](const char* option) { return read_option(uci.get(), package, section, option); };
  auto read_forced = [&](const char* option) {
    return read_option(uci.get(), "tarnmodem", section, option);
  };
  auto put_string = [&](const char* key, const std::string& value) {
    if (!value.empty()) json_object_set_new(obj, key, json_string(value.c_str()));
  };
  auto put_integer = [&](const char* key, const std::string& value) {
    if (!value.empty()) json_object_set_new(obj, key, json_integer(decimal_number(value)));
  };
  auto put_json = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    if (json_t* parsed = json_loads(value.c_str(), 0, nullptr))
      json_object_set_new(obj, key, parsed);
  };

  put_string("protocol", read("proto"));
  put_string("device", read("device"));
  put_string("service", read("service"));
  const std::string apn = read("apn");
  if (rules.apn_always) json_object_set_new(obj, "apn", json_string(apn.c_str()));
  else put_string("apn", apn);
  put_string("auth", read("auth"));
  put_string("username", read("username"));
  put_string("password", read("password"));
  put_string("pin_code", read("pincode"));
  put_integer("ttl", read_forced("ttl"));
  put_integer("ttl_ipv6", read_forced("ttl_ipv6"));
  put_string("id", read("id"));
  put_string("mtu", read("mtu"));
  const std::string roaming = read("roaming");
  json_object_set_new(obj, "roaming", json_boolean(roaming.empty() || decimal_number(roaming) != 0));
  const std::string band_enable = read("band_enable");
  const long long band_value = band_enable.empty() ? 0 : decimal_number(band_enable);
  json_object_set_new(obj, "band_enable", json_boolean(band_value != 0));
  if (band_value == 1) {
    put_integer("band_filter_mode", read("band_filter_mode"));
    put_json("band_list", read("band_list"));
  }
  if (!rules.profile_keys) return;
  put_json("apns", read("apns"));
  put_integer("apn_use", read("apn_use"));
}

}  // namespace

std::string current_sim_path(const std::string& sec4) {
  return "/var/run/dual_sim/" + sec4 + "/current_sim";
}

int sim_in_use(Bus bus, Desc desc) {
  const int slot = desc.get_slot ? common_get_slot(bus, desc) : 0;
  if (slot == 1 || slot == 2) return slot;
  std::string current;
  const std::string sec4 = section_of(bus);
  if (!is_plain_name(sec4) ||
      read_file_oneline(current_sim_path(sec4), current, kCurrentSimSize) != 0)
    return slot;
  return decimal_int(current);
}

int set_modem_config(const std::string& bus, const modem_desc& desc, connection_settings settings) {
  const std::string sec4 = section_of(bus);
  TuciHandle uci = tuci_init();
  if (!uci) return 0;
  tuci_context* ctx = uci.get();
  note_settings_change(bus);

  tuci_delete(ctx, "network." + sec4);
  tuci_set(ctx, "network." + sec4, "interface");
  SectionWriter section(ctx, "network", sec4);
  write_interface(section, bus, desc, settings);

  if (settings.apn && desc.set_apn) desc.set_apn(bus, desc, settings);
  if (settings.auth && desc.set_auth) desc.set_auth(bus, desc, settings);

  if (dual_sim_board() && !settings.description) drop_profile_binding(ctx, sec4);

  run_service_writers(bus, desc, settings);

  platform_network_reload();
  pause_for(kReloadPause);
  section.set("disabled", "0");
  tuci_commit(ctx, "network");
  tuci_free(uci);
  platform_network_reload();
  note_settings_change(bus);
  return 0;
}

int set_modem_dual_sim(const std::string& bus, const modem_desc& desc, connection_settings settings,
                       int sim) {
  if (sim == 0) sim = sim_in_use(bus, desc);
  // Only the copies of SIM 1 and SIM 2 mean anything to the slot handlers.
  if (sim != 1 && sim != 2) return 0;
  TuciHandle uci = tuci_init();
  if (!uci) return 0;
  const std::string copy = "network_sim" + std::to_string(sim);
  tuci_delete(uci.get(), "tarnmodem." + copy);
  tuci_set(uci.get(), "tarnmodem." + copy, "network");
  SectionWriter section(uci.get(), "tarnmodem", copy);
  write_sim_copy(section, bus, desc, settings);
  tuci_commit(uci.get(), "tarnmodem");
  return 0;
}

int get_sim_config(const std::string& package, const std::string& section, json_t* obj) {
  report_settings(package, section, obj, {true, true});
  return 0;
}

int get_interface_config(const std::string& bus, json_t* obj) {
  report_settings("network", section_of(bus), obj, {false, false});
  return 0;
}
