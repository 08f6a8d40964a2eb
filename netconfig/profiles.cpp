/*
 * Stores connection settings as named UCI sections and turns them back into JSON. Tables drive
 * both directions: on the way in they pair a settings member with an option, on the way out a
 * reply key with an option and a value kind, so the two names may differ, as "pin_code" and
 * "pincode" do. Writing and deleting address a section by its id and take hold with a commit,
 * while listing walks the sections by index. The list also carries per-SIM or interface settings
 * and band information when a modem is named.
 */
#include "netconfig/profiles.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/interface.h"
#include "netconfig/option_json.h"
#include "platform/board.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uci.h"
#include "quectel/cells.h"

namespace {

constexpr char kRuleType[] = "apnprofile.@rule";

// ASCII ranges spelled out, so the locale cannot widen the set as it could with isalnum.
bool is_name_char(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

using Text = std::optional<std::string> connection_settings::*;

// A text setting and its profile option; an absent one keeps the option's earlier value, or
// deletes it when it must not outlive the settings that set it.
struct ProfileText {
  const char* option;
  Text field;
  bool delete_when_absent;
};

constexpr ProfileText kLeadTexts[] = {
    {"service", &connection_settings::service, false},
    {"apn", &connection_settings::apn, false},
    {"apns", &connection_settings::apns, true},
};
constexpr ProfileText kDialTexts[] = {
    {"protocol", &connection_settings::protocol, false},
    {"device", &connection_settings::device, false},
    {"pincode", &connection_settings::pin_code, false},
    {"dialnumber", &connection_settings::dial_number, false},
    {"username", &connection_settings::username, false},
    {"password", &connection_settings::password, false},
    {"auth", &connection_settings::auth, false},
};
constexpr ProfileText kTrailTexts[] = {
    {"description", &connection_settings::description, false},
    {"mtu", &connection_settings::mtu, false},
};

// Keeps a reference to the id, so the string passed in must outlive the writer.
class ProfileWriter {
 public:
  ProfileWriter(tuci_context* ctx, const std::string& id) : ctx_(ctx), section_(id) {}

  void text(const ProfileText& text, const connection_settings& settings) const {
    const std::optional<std::string>& value = settings.*text.field;
    if (value)
      set(text.option, *value);
    else if (text.delete_when_absent)
      erase(text.option);
  }
  // 0 stands for not given and leaves the stored number alone: a profile saved with ttl 64 and
  // then with 0 still holds 64.
  void number(const char* option, int32_t value) const {
    if (value != 0) set(option, decimal_text(value));
  }
  void flag(const char* option, bool value) const { set(option, value ? "1" : "0"); }
  void set(const char* option, const std::string& value) const {
    tuci_set_name(ctx_, "apnprofile", section_, option, value.c_str());
  }
  void erase(const char* option) const { tuci_delete_name(ctx_, "apnprofile", section_, option); }

 private:
  tuci_context* ctx_;
  const std::string& section_;
};

void write_profile(const ProfileWriter& w, const connection_settings& s) {
  for (const ProfileText& text : kLeadTexts) w.text(text, s);
  // number() would skip a 0, so clearing the option needs its own branch.
  if (s.apn_use != 0)
    w.number("apn_use", s.apn_use);
  else
    w.erase("apn_use");
  for (const ProfileText& text : kDialTexts) w.text(text, s);
  w.number("ttl", s.ttl);
  w.number("ttl_ipv6", s.ttl_ipv6);
  for (const ProfileText& text : kTrailTexts) w.text(text, s);
  w.flag("roaming", s.roaming);
  w.flag("band_enable", s.band_enable);
  // With the filter off the stored list and mode stay as they were; get_profile_list then hides
  // them, since "band_enable" reads as 0.
  if (s.band_enable) {
    if (s.band_list) w.set("band_list", *s.band_list);
    w.flag("band_filter_mode", s.band_filter_mode == 1);
  }
}

// Reads the options of the index-th profile.
class ProfileReader {
 public:
  // The index counts "rule" sections, so it holds only while none is added or removed.
  ProfileReader(tuci_context* ctx, int index) : ctx_(ctx), index_(index) {}
  std::string get(const char* option) const {
    // The call's result is not looked at: the value starts out empty, and put_option treats empty
    // text as unset for the "if_any" kinds.
    std::string value;
    tuci_get_idx(ctx_, kRuleType, index_, option, value);
    return value;
  }

 private:
  tuci_context* ctx_;
  int index_;
};

// The keys after "id", "protocol" and "device", in reply order.
constexpr ReplyField kProfileFields[] = {
    {"apn", "apn", OptionKind::text},
    {"apns", "apns", OptionKind::json_if_any},
    {"apn_use", "apn_use", OptionKind::number_if_any},
    {"service", "service", OptionKind::text},
    {"auth", "auth", OptionKind::text},
    {"username", "username", OptionKind::text},
    {"password", "password", OptionKind::text},
    {"pin_code", "pincode", OptionKind::text},
    {"dial_number", "dialnumber", OptionKind::text},
    {"ttl", "ttl", OptionKind::number_if_any},
    {"ttl_ipv6", "ttl_ipv6", OptionKind::number_if_any},
    {"description", "description", OptionKind::text},
    {"mtu", "mtu", OptionKind::text},
};

json_t* profile_json(const ProfileReader& r, const std::string& name,
                     const std::string& fallback_device) {
  json_t* obj = json_object();
  put_option(obj, "id", OptionKind::text, name);
  put_option(obj, "protocol", OptionKind::text, r.get("protocol"));
  std::string device = r.get("device");
  put_option(obj, "device", OptionKind::text, device.empty() ? fallback_device : device);
  for (const ReplyField& field : kProfileFields)
    put_option(obj, field.key, field.kind, r.get(field.option));
  if (put_roaming_and_band(obj, r.get("roaming"), r.get("band_enable"))) {
    put_option(obj, "band_filter_mode", OptionKind::number, r.get("band_filter_mode"));
    put_option(obj, "band_list", OptionKind::json_if_any, r.get("band_list"));
  }
  return obj;
}

json_t* sim_config(const std::string& package, const std::string& section) {
  json_t* obj = json_object();
  get_sim_config(package, section, obj);
  return obj;
}

// A dual-SIM board reports the stored copy for each SIM, other boards the interface section itself
// under the same "sim1_config" key.
void add_bus_keys(const std::string& bus, json_t* result) {
  if (dual_sim_board()) {
    json_object_set_new(result, "sim1_config", sim_config("tarnmodem", "network_sim1"));
    json_object_set_new(result, "sim2_config", sim_config("tarnmodem", "network_sim2"));
  } else {
    std::string sec4;
    bus_to_uci_section(bus, sec4);
    json_object_set_new(result, "sim1_config", sim_config("network", sec4));
  }
  json_t* bands = json_object();
  if (const modem_desc* desc = find_modem_by_bus(bus)) quectel_get_band_info(bus, desc, bands);
  json_object_set_new(result, "band_info", bands);
}

}  // namespace

// all_of is true for an empty range, hence the separate test for an empty id.
bool profile_id_is_plain(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_name_char);
}

// The id becomes part of a UCI path, where a "." would split it into section and option, so it is
// checked before anything is opened. Without a UCI context nothing is written and the result is
// still 0.
int set_modem_profile(const std::string& id, const connection_settings& settings) {
  if (!profile_id_is_plain(id)) return -1;
  TuciHandle ctx = tuci_init();
  if (!ctx) return 0;
  // The section must exist before options can go into it.
  tuci_set(ctx.get(), "apnprofile." + id, "rule");
  write_profile(ProfileWriter(ctx.get(), id), settings);
  tuci_commit(ctx.get(), "apnprofile");
  return 0;
}

TARN_RPC int remove_profile(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* id = rpc_arg_string(args, "id");
    if (!id || !profile_id_is_plain(id)) return 0;
    if (TuciHandle ctx = tuci_init()) {
      tuci_delete(ctx.get(), std::string("apnprofile.") + id);
      tuci_commit(ctx.get(), "apnprofile");
    }
    // Runs even when UCI could not be opened; the id has passed the plain check, so it is a single
    // word to the script.
    spawn_detached({"/usr/bin/switch_sim_slot", "modem", "clear_profile", id});
    sync();
    return 0;
  });
}

TARN_RPC int get_profile_list(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    std::string fallback_device = "/dev/cdc-wdm0";
    if (bus) bus_to_device(bus, fallback_device);
    TuciHandle ctx = tuci_init();
    // A count of 0 without a context keeps the loop from touching the null handle, and the reply
    // still gets an empty "profiles" array.
    int count = ctx ? tuci_section_count(ctx.get(), kRuleType) : 0;
    if (bus) add_bus_keys(bus, result);
    JsonPtr profiles(json_array());
    for (int i = 0; i < count; ++i) {
      std::string name = tuci_section_name(ctx.get(), kRuleType, i);
      json_array_append_new(profiles.get(),
                            profile_json(ProfileReader(ctx.get(), i), name, fallback_device));
    }
    json_object_set_new(result, "profiles", profiles.release());
    return 0;
  });
}
