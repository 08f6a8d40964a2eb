#include "netconfig/profiles.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/interface.h"
#include "platform/board.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uci.h"
#include "quectel/cells.h"

namespace {

constexpr char kRuleType[] = "apnprofile.@rule";

bool is_name_char(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

class ProfileWriter {
 public:
  ProfileWriter(tuci_context* ctx, const std::string& id) : ctx_(ctx), section_(id) {}

  void text(const char* option, const std::optional<std::string>& value) const {
    if (value) set(option, *value);
  }
  void text_or_delete(const char* option, const std::optional<std::string>& value) const {
    if (value)
      set(option, *value);
    else
      erase(option);
  }
  void number(const char* option, int32_t value) const {
    if (value != 0) set(option, std::to_string(value));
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
  w.text("service", s.service);
  w.text("apn", s.apn);
  w.text_or_delete("apns", s.apns);
  if (s.apn_use != 0)
    w.set("apn_use", std::to_string(s.apn_use));
  else
    w.erase("apn_use");
  w.text("protocol", s.protocol);
  w.text("device", s.device);
  w.text("pincode", s.pin_code);
  w.text("dialnumber", s.dial_number);
  w.text("username", s.username);
  w.text("password", s.password);
  w.text("auth", s.auth);
  w.number("ttl", s.ttl);
  w.number("ttl_ipv6", s.ttl_ipv6);
  w.text("description", s.description);
  w.text("mtu", s.mtu);
  w.flag("roaming", s.roaming);
  w.flag("band_enable", s.band_enable);
  if (s.band_enable) {
    w.text("band_list", s.band_list);
    w.flag("band_filter_mode", s.band_filter_mode == 1);
  }
}

// Reads the options of the index-th profile.
class ProfileReader {
 public:
  ProfileReader(tuci_context* ctx, int index) : ctx_(ctx), index_(index) {}
  std::string get(const char* option) const {
    std::string value;
    tuci_get_idx(ctx_, kRuleType, index_, option, value);
    return value;
  }

 private:
  tuci_context* ctx_;
  int index_;
};

void set_text(json_t* obj, const char* key, const std::string& value) {
  json_object_set_new(obj, key, json_string(value.c_str()));
}

void set_number_if_any(json_t* obj, const char* key, const std::string& value) {
  if (!value.empty()) json_object_set_new(obj, key, json_integer(decimal_number(value)));
}

void set_json_if_any(json_t* obj, const char* key, const std::string& value) {
  if (value.empty()) return;
  if (json_t* parsed = json_loads(value.c_str(), 0, nullptr)) json_object_set_new(obj, key, parsed);
}

json_t* profile_json(const ProfileReader& r, const std::string& name,
                     const std::string& fallback_device) {
  json_t* obj = json_object();
  set_text(obj, "id", name);
  set_text(obj, "protocol", r.get("protocol"));
  std::string device = r.get("device");
  set_text(obj, "device", device.empty() ? fallback_device : device);
  set_text(obj, "apn", r.get("apn"));
  set_json_if_any(obj, "apns", r.get("apns"));
  set_number_if_any(obj, "apn_use", r.get("apn_use"));
  for (const char* key : {"service", "auth", "username", "password"})
    set_text(obj, key, r.get(key));
  set_text(obj, "pin_code", r.get("pincode"));
  set_text(obj, "dial_number", r.get("dialnumber"));
  set_number_if_any(obj, "ttl", r.get("ttl"));
  set_number_if_any(obj, "ttl_ipv6", r.get("ttl_ipv6"));
  set_text(obj, "description", r.get("description"));
  set_text(obj, "mtu", r.get("mtu"));
  std::string roaming = r.get("roaming"), band_enable = r.get("band_enable");
  json_object_set_new(obj, "roaming",
                      json_boolean(roaming.empty() || decimal_number(roaming) != 0));
  long long band = band_enable.empty() ? 0 : decimal_number(band_enable);
  json_object_set_new(obj, "band_enable", json_boolean(band != 0));
  if (band == 1) {
    json_object_set_new(obj, "band_filter_mode",
                        json_integer(decimal_number(r.get("band_filter_mode"))));
    set_json_if_any(obj, "band_list", r.get("band_list"));
  }
  return obj;
}

json_t* sim_config(const std::string& package, const std::string& section) {
  json_t* obj = json_object();
  get_sim_config(package, section, obj);
  return obj;
}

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

bool profile_id_is_plain(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), is_name_char);
}

int set_modem_profile(const std::string& id, connection_settings settings) {
  if (!profile_id_is_plain(id)) return -1;
  TuciHandle ctx = tuci_init();
  if (!ctx) return 0;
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
