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
#include "netconfig/option_json.h"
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

// A text setting and its option; an absent one is left alone, or deleted when it must not
// outlive the settings that set it.
struct TextOption {
  const char* option;
  // A pointer to member, so that one table row ties an option name to its field and one loop can
  // write them all.
  std::optional<std::string> connection_settings::*field;
  bool delete_when_absent;
};

// Writes the options of one section through a handle; "given" values only.
class SectionWriter {
 public:
  // No method here commits; the caller owns the handle, must commit the package itself and must
  // keep the handle open as long as the writer is used.
  SectionWriter(tuci_context* uci, const std::string& package, const std::string& section)
      : uci_(uci), prefix_(joined({package, ".", section, "."})) {}

  // The section anew: dropped with all its options, then created as type.
  void recreate(const char* type) {
    // The prefix without its closing dot is the section's own path: "network.x." becomes
    // "network.x".
    const std::string_view path(prefix_.data(), prefix_.size() - 1);
    // Setting the type alone would keep the options of an existing section. After the delete,
    // whatever the caller does not write again is gone, so the settings passed on must be
    // complete.
    tuci_delete(uci_, path);
    tuci_set(uci_, path, type);
  }
  void set(const char* option, std::string_view value) { tuci_set(uci_, prefix_ + option, value); }
  void set_given(const char* option, const std::optional<std::string>& value) {
    if (value) set(option, *value);
  }
  void write(const TextOption& text, const connection_settings& settings) {
    const std::optional<std::string>& value = settings.*text.field;
    if (value) set(text.option, *value);
    else if (text.delete_when_absent) erase(text.option);
  }
  void set_flag(const char* option, bool on) { set(option, on ? "1" : "0"); }
  // 0 stands for "not set" and removes the option, so a stored 0 does not occur through here.
  void set_number_or_delete(const char* option, int32_t value) {
    if (value != 0) set(option, decimal_text(value));
    else erase(option);
  }

 private:
  void erase(const char* option) { tuci_delete(uci_, prefix_ + option); }

  tuci_context* uci_;
  std::string prefix_;
};

// What both the interface and its per-SIM copies carry first, in order.
constexpr TextOption kLeadOptions[] = {
    {"service", &connection_settings::service, false},
    {"apn", &connection_settings::apn, true},
    {"apns", &connection_settings::apns, true},
};
// What both carry after the device.
constexpr TextOption kDialOptions[] = {
    {"pincode", &connection_settings::pin_code, false},
    {"dialnumber", &connection_settings::dial_number, false},
    {"username", &connection_settings::username, false},
    {"password", &connection_settings::password, false},
    {"auth", &connection_settings::auth, false},
    {"id", &connection_settings::id, true},
    {"mtu", &connection_settings::mtu, false},
};

std::string section_of(const std::string& bus) {
  std::string sec4;
  bus_to_uci_section(bus, sec4);
  return sec4;
}

// "device" and "node", or the node under the QMI port for the QMI protocols without a device.
void write_device(SectionWriter& out, const std::string& bus, const modem_desc& desc,
                  const connection_settings& settings) {
  // A given device is written as it is, even when empty, and the QMI port is not consulted. "node"
  // is an extra that is left out when the lookup fails.
  if (settings.device) {
    out.set("device", *settings.device);
    std::string node;
    if (find_usbnode_by_device(bus, desc, *settings.device, node) == 0)
      out.set("node", cut_to_buffer(std::move(node), kNodeSize));
    return;
  }
  const std::string protocol = settings.protocol.value_or("");
  std::string device;
  // Other protocols get no "device" when none is given, and neither do these when the port lookup
  // fails.
  if ((protocol == "qcm" || protocol == "qmi") &&
      find_device_by_port(bus, device, desc.qmi_port) == 0)
    out.set("device", device);
}

// Takes both the model's feature bit and a cdc-wdm control device, such as "/dev/cdc-wdm0". Only
// the device given in the settings is looked at, not one that write_device finds by port.
bool wants_raw_ip(const modem_desc& desc, const connection_settings& settings) {
  return (desc.features & FEATURE_RAW_IP) && settings.device &&
         contains(*settings.device, "/dev/cdc-wdm");
}

void write_band_filter(SectionWriter& out, const connection_settings& settings) {
  out.set_flag("band_enable", settings.band_enable);
  // With the filter off only "band_enable" "0" is written; list and mode of earlier settings went
  // with the recreated section.
  if (!settings.band_enable) return;
  out.set_given("band_list", settings.band_list);
  // Mode 1 is stored as "1" and any other number as "0".
  out.set_flag("band_filter_mode", settings.band_filter_mode == 1);
}

void write_lead_options(SectionWriter& out, const connection_settings& settings) {
  for (const TextOption& text : kLeadOptions) out.write(text, settings);
}

// Protocol, device and the dial options after them.
void write_dial_options(SectionWriter& out, const std::string& bus, const modem_desc& desc,
                        const connection_settings& settings) {
  out.set_given("proto", settings.protocol);
  write_device(out, bus, desc, settings);
  for (const TextOption& text : kDialOptions) out.write(text, settings);
}

// Expects a section just recreated: "raw_ip", for one, is only ever set here, never taken back.
void write_interface(SectionWriter& out, const std::string& bus, const modem_desc& desc,
                     const connection_settings& settings) {
  write_lead_options(out, settings);
  write_dial_options(out, bus, desc, settings);
  if (wants_raw_ip(desc, settings)) out.set("raw_ip", "1");
  out.set("metric", "40");
  // The section starts out disabled; set_modem_config changes this to "0" after its first reload
  // and pause.
  out.set("disabled", "1");
  out.set_flag("roaming", settings.roaming);
  write_band_filter(out, settings);
  out.set_number_or_delete("apn_use", settings.apn_use);
}

// Unlike the interface, the copy carries the TTL values and has no "disabled" option. Zero TTLs
// are simply not written, which is enough because the section was recreated. A new setting that
// must survive a SIM change has to be added here as well as in write_interface.
void write_sim_copy(SectionWriter& out, const std::string& bus, const modem_desc& desc,
                    const connection_settings& settings) {
  write_lead_options(out, settings);
  out.set_number_or_delete("apn_use", settings.apn_use);
  write_dial_options(out, bus, desc, settings);
  if (settings.ttl != 0) out.set("ttl", decimal_text(settings.ttl));
  if (settings.ttl_ipv6 != 0) out.set("ttl_ipv6", decimal_text(settings.ttl_ipv6));
  if (wants_raw_ip(desc, settings)) out.set("raw_ip", "1");
  out.set("metric", "40");
  out.set_flag("roaming", settings.roaming);
  write_band_filter(out, settings);
}

// Settings that are not a saved profile take the SIM in use off its profile binding. The SIM
// number is a single character, so the option name stays a plain name.
void drop_profile_binding(tuci_context* uci, const std::string& sec4) {
  // The name goes into a file path and into an option path below, so anything but a plain name
  // stops here.
  if (!is_plain_name(sec4)) return;
  std::string current;
  const std::string path = joined({kCurrentSimTmpPath, sec4, "/current_sim"});
  // Without a known SIM there is no telling which binding to drop, and all of them stay.
  if (read_file_oneline(path, current, kCurrentSimSize) != 0 || current.empty()) return;
  // With "2" in the file this deletes "sim2_profile" in the section "<sec4>_dual".
  tuci_delete(uci, joined({"tarnmodem.", sec4, "_dual.sim", current.substr(0, 1), "_profile"}));
  tuci_commit(uci, "tarnmodem");
}

void run_service_writers(const std::string& bus, const modem_desc& desc,
                         const connection_settings& settings) {
  set_modem_led(bus, desc, settings);
  // The pivlink writer takes the place of the mwan3 one: where its status file exists, mwan3 is
  // not even looked for.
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

// get_sim_config asks for both, get_interface_config for neither.
struct ReportRules {
  bool apn_always;    // "apn" also when empty
  bool profile_keys;  // "apns" and "apn_use"
};

// Forced TTL and hop limit live in "tarnmodem.<section>" whatever the package.
bool is_forced_option(std::string_view option) { return option == "ttl" || option == "ttl_ipv6"; }

// Adds the stored options of one section to obj under the reply's key names. When UCI cannot be
// opened, obj is left as it came and the caller is not told.
void report_settings(const std::string& package, const std::string& section, json_t* obj,
                     ReportRules rules) {
  TuciHandle uci = tuci_init();
  if (!uci) return;
  auto read = [&](const char* option) { return read_option(uci.get(), package, section, option); };
  const OptionKind apn_kind = rules.apn_always ? OptionKind::text : OptionKind::text_if_any;
  // Each row is reply key, UCI option and kind. The first two differ for "protocol" from "proto"
  // and "pin_code" from "pincode"; the options must match the names that the writers above use.
  const ReplyField fields[] = {
      {"protocol", "proto", OptionKind::text_if_any},
      {"device", "device", OptionKind::text_if_any},
      {"service", "service", OptionKind::text_if_any},
      {"apn", "apn", apn_kind},
      {"auth", "auth", OptionKind::text_if_any},
      {"username", "username", OptionKind::text_if_any},
      {"password", "password", OptionKind::text_if_any},
      {"pin_code", "pincode", OptionKind::text_if_any},
      {"ttl", "ttl", OptionKind::number_if_any},
      {"ttl_ipv6", "ttl_ipv6", OptionKind::number_if_any},
      {"id", "id", OptionKind::text_if_any},
      {"mtu", "mtu", OptionKind::text_if_any},
  };
  for (const ReplyField& field : fields) {
    // write_interface puts no TTL into "network", so reading these two from the interface's own
    // section would find nothing of ours.
    const std::string value = is_forced_option(field.option)
                                  ? read_option(uci.get(), "tarnmodem", section, field.option)
                                  : read(field.option);
    put_option(obj, field.key, field.kind, value);
  }
  if (put_roaming_and_band(obj, read("roaming"), read("band_enable"))) {
    // write_band_filter stores mode and list only while the filter is enabled.
    put_option(obj, "band_filter_mode", OptionKind::number_if_any, read("band_filter_mode"));
    put_option(obj, "band_list", OptionKind::json_if_any, read("band_list"));
  }
  if (!rules.profile_keys) return;
  put_option(obj, "apns", OptionKind::json_if_any, read("apns"));
  put_option(obj, "apn_use", OptionKind::number_if_any, read("apn_use"));
}

}  // namespace

std::string current_sim_path(const std::string& sec4) {
  // sec4 is put into the path unchecked; sim_in_use tests it with is_plain_name before it opens
  // the file.
  return joined({"/var/run/dual_sim/", sec4, "/current_sim"});
}

int sim_in_use(Bus bus, Desc desc) {
  // The slot the modem reports wins when it is 1 or 2. For a model without get_slot, or with any
  // other answer, the current_sim file decides.
  const int slot = desc.get_slot ? common_get_slot(bus, desc) : 0;
  if (slot == 1 || slot == 2) return slot;
  std::string current;
  const std::string sec4 = section_of(bus);
  if (!is_plain_name(sec4) ||
      read_file_oneline(current_sim_path(sec4), current, kCurrentSimSize) != 0)
    return slot;
  return decimal_int(current);
}

// Rebuilds the bus's interface section from settings and switches it on after a pause, so the call
// blocks for at least three seconds. The result is 0 even when UCI cannot be opened, in which case
// nothing is written, and says nothing about whether the connection comes up; connect_status_poll
// is what the automatic connection uses for that.
int set_modem_config(const std::string& bus, const modem_desc& desc,
                     const connection_settings& settings) {
  const std::string sec4 = section_of(bus);
  TuciHandle uci = tuci_init();
  if (!uci) return 0;
  tuci_context* ctx = uci.get();
  // Noted before the first write, so the watchdog's grace period already covers the rebuild; the
  // second note at the end starts that period anew.
  note_settings_change(bus);

  SectionWriter section(ctx, "network", sec4);
  section.recreate("interface");
  write_interface(section, bus, desc, settings);

  // Both hooks are optional per model, hence the pointer tests. Without an APN or auth in the
  // settings the hook is not called at all.
  if (settings.apn && desc.set_apn) desc.set_apn(bus, desc, settings);
  if (settings.auth && desc.set_auth) desc.set_auth(bus, desc, settings);

  // A description marks a saved profile. The tries of common_auto_connect carry none, so on a
  // dual-SIM board they drop the binding of the SIM in use.
  if (dual_sim_board() && !settings.description) drop_profile_binding(ctx, sec4);

  run_service_writers(bus, desc, settings);

  platform_network_reload();
  pause_for(kReloadPause);
  section.set("disabled", "0");
  tuci_commit(ctx, "network");
  // ctx and section point into this handle and must not be used from here on.
  tuci_free(uci);
  platform_network_reload();
  note_settings_change(bus);
  return 0;
}

int set_modem_dual_sim(const std::string& bus, const modem_desc& desc,
                       const connection_settings& settings, int sim) {
  // 0 asks for the SIM in use. If that cannot be told, no copy is written, and the result is still
  // 0.
  if (sim == 0) sim = sim_in_use(bus, desc);
  // Only the copies of SIM 1 and SIM 2 mean anything to the slot handlers.
  if (sim != 1 && sim != 2) return 0;
  TuciHandle uci = tuci_init();
  if (!uci) return 0;
  // SIM 2 gives the section "tarnmodem.network_sim2". The copy belongs to the SIM number, not to
  // the bus.
  const std::string copy = "network_sim" + decimal_text(sim);
  SectionWriter section(uci.get(), "tarnmodem", copy);
  section.recreate("network");
  write_sim_copy(section, bus, desc, settings);
  tuci_commit(uci.get(), "tarnmodem");
  return 0;
}

// Reports a section in the form write_sim_copy stores; "apn" is asked for even when empty, and the
// profile keys are added.
int get_sim_config(const std::string& package, const std::string& section, json_t* obj) {
  report_settings(package, section, obj, {true, true});
  return 0;
}

// Reports the live interface section, without the profile keys and with "apn" only when it has a
// value.
int get_interface_config(const std::string& bus, json_t* obj) {
  report_settings("network", section_of(bus), obj, {false, false});
  return 0;
}
