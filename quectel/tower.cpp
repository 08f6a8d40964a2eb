#include "quectel/tower.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "at/pcie.h"
#include "at/reply.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "modem/signal_level.h"
#include "netconfig/activity.h"
#include "platform/board.h"
#include "platform/json.h"
#include "platform/pause.h"
#include "platform/uci.h"
#include "quectel/qeng.h"
#include "quectel/qscan.h"
#include "watchdog/radio_change.h"

namespace {

constexpr int kReplySize = 4096;
constexpr char kLongMode[] = "sp";
constexpr char kLockFailed[] = "Lock tower failed!";
constexpr size_t kStoredSize = 16;
constexpr size_t kStoredPlmnSize = 8;  // mcc, mnc
constexpr std::chrono::seconds kDisabledPause{1};
constexpr std::chrono::seconds kEnabledPause{10};

int exchange(const std::string& device, const std::string& command, std::string& reply) {
  reply.clear();
  return send_AT(device, command, reply, kReplySize, kLongMode);
}

// The AT service does not use the device, but a bus without a modem record or AT port is
// refused before anything is sent.
bool modem_at_device(const std::string& bus, std::string& device) {
  const modem_desc* desc = find_modem_by_bus(bus);
  return desc && find_at_device(bus, *desc, device) == 0;
}

// netifd brings the interface down and up again so that it dials on the new cell.
void restart_interface(tuci_context* uci, const std::string& bus) {
  struct step {
    const char* disabled;
    std::chrono::seconds pause;
  };
  static constexpr step kSteps[] = {{"1", kDisabledPause}, {"0", kEnabledPause}};
  note_settings_change(bus);
  std::string section;
  bus_to_uci_section(bus, section);
  const std::string disabled = "network." + section + ".disabled";
  for (const step& s : kSteps) {
    tuci_set(uci, disabled, s.disabled);
    tuci_commit(uci, "network");
    platform_network_reload();
    pause_for(s.pause);
  }
  note_settings_change(bus);
}

// Which lock a number of the request belongs to.
enum class lock_kind : uint8_t { any, nr, lte };

struct number_option {
  const char* name;  // of the request key and of the stored option
  lock_kind kind;
};

// In the order the options are stored.
constexpr number_option kNumberOptions[] = {
    {"pci", lock_kind::any},    {"freq", lock_kind::any},   {"band", lock_kind::nr},
    {"scs", lock_kind::nr},     {"mnc", lock_kind::any},    {"mcc", lock_kind::any},
    {"srxlev", lock_kind::any}, {"bandwidth", lock_kind::nr}, {"squal", lock_kind::lte},
};
enum number_index { kPci, kFreq, kBand, kScs };
constexpr size_t kNumberCount = sizeof kNumberOptions / sizeof kNumberOptions[0];

struct TowerRequest {
  std::string section;
  bool nr;  // "network_type" exactly "NR5G"
  int32_t numbers[kNumberCount];  // by kNumberOptions
  std::string cellid, tac;
};

int32_t arg_int32(json_t* args, const char* key) {
  return static_cast<int32_t>(rpc_arg_int(args, key));
}

std::string arg_text(json_t* args, const char* key) {
  const char* text = rpc_arg_string(args, key);
  return text ? text : "";
}

std::string tower_section(int32_t slot) {
  return slot != 0 ? "tower_sim" + std::to_string(slot) : "tower_sim";
}

TowerRequest read_request(json_t* args) {
  TowerRequest r;
  r.section = tower_section(arg_int32(args, "slot"));
  r.nr = arg_text(args, "network_type") == "NR5G";
  for (size_t i = 0; i < kNumberCount; ++i) r.numbers[i] = arg_int32(args, kNumberOptions[i].name);
  r.cellid = arg_text(args, "cellid");
  r.tac = arg_text(args, "tac");
  return r;
}

std::string lock_command(const TowerRequest& r) {
  char command[256];
  const int32_t* n = r.numbers;
  if (r.nr)
    std::snprintf(command, sizeof command, "AT+QNWLOCK=\"common/5g\",%d,%d,%d,%d", n[kPci],
                  n[kFreq], n[kScs], n[kBand]);
  else
    std::snprintf(command, sizeof command, "AT+QNWLOCK=\"common/4g\",1,%d,%d", n[kFreq], n[kPci]);
  return command;
}

void stage_lock(tuci_context* uci, const TowerRequest& r) {
  auto set = [&](const char* option, const std::string& value) {
    tuci_set_name(uci, "tarnmodem", r.section, option, value.c_str());
  };
  const lock_kind other = r.nr ? lock_kind::lte : lock_kind::nr;
  for (size_t i = 0; i < kNumberCount; ++i)
    if (kNumberOptions[i].kind != other) set(kNumberOptions[i].name, std::to_string(r.numbers[i]));
  set("cellid", r.cellid);
  set("tac", r.tac);
  tuci_set_name(uci, "tarnmodem", r.section, "network_type", r.nr ? "NR5G" : "LTE");
}

// The section is rebuilt in the handle first; only an accepted lock commits it.
int lock_tower(const std::string& bus, const std::string& device, const TowerRequest& r,
               json_t* result) {
  TuciHandle uci = tuci_init();
  const std::string section_path = "tarnmodem." + r.section;
  tuci_delete(uci.get(), section_path);
  tuci_set(uci.get(), section_path, "tower");

  std::string reply;
  if (exchange(device, lock_command(r), reply) != 0 || !has_keystr(reply, "OK")) {
    rpc_set_err(result, -1);
    rpc_set_err_msg(result, kLockFailed);
    return -1;
  }
  stage_lock(uci.get(), r);
  tuci_commit(uci.get(), "tarnmodem");
  restart_interface(uci.get(), bus);
  return 0;
}

// Switching the mode preference away and back drops the modem's cell lock.
int unlock_tower(const std::string& bus, const std::string& device, const std::string& section) {
  TuciHandle uci = tuci_init();
  std::string reply;
  for (const char* command :
       {"AT+QNWPREFCFG=\"mode_pref\",NR5G", "AT+QNWPREFCFG=\"mode_pref\",AUTO"})
    if (exchange(device, command, reply) != 0) return -1;
  tuci_delete(uci.get(), "tarnmodem." + section);
  tuci_commit(uci.get(), "tarnmodem");
  restart_interface(uci.get(), bus);
  return 0;
}

struct StoredOption {
  const char* name;
  size_t size;
  bool integer;
};

constexpr StoredOption kStoredOptions[] = {
    {"network_type", kStoredSize, false}, {"pci", kStoredSize, true},
    {"freq", kStoredSize, true},          {"band", kStoredSize, true},
    {"scs", kStoredSize, true},           {"mcc", kStoredPlmnSize, true},
    {"mnc", kStoredPlmnSize, true},       {"srxlev", kStoredSize, true},
    {"squal", kStoredSize, true},         {"bandwidth", kStoredSize, true},
    {"cellid", kStoredSize, false},       {"tac", kStoredSize, false},
};

// Sets the stored options of the section into obj, the texts as texts and the rest as numbers,
// as get_cell_tower shows them and set_cell_tower reads them. Values longer than their read
// buffer are cut to it.
void add_stored_tower(tuci_context* uci, std::string_view section, json_t* obj) {
  std::string value;
  for (const StoredOption& option : kStoredOptions) {
    tuci_get_name(uci, "tarnmodem", section, option.name, value, option.size);
    if (value.empty()) continue;
    json_object_set_new(
        obj, option.name,
        option.integer ? json_integer(atoi_text(value)) : json_string(value.c_str()));
  }
}

json_t* stored_tower(tuci_context* uci, std::string_view section) {
  json_t* tower = json_object();
  add_stored_tower(uci, section, tower);
  return tower;
}

// The request that brings the slot's stored lock back, or releases the lock when none is
// stored: what a rollback replays through set_cell_tower.
JsonPtr restore_request(const std::string& bus, int32_t slot) {
  TuciHandle uci = tuci_init();
  const std::string section = tower_section(slot);
  JsonPtr args(json_pack("{s:s,s:i}", "bus", bus.c_str(), "slot", static_cast<int>(slot)));
  std::string type;
  tuci_get_name(uci.get(), "tarnmodem", section, nullptr, type);
  const bool stored = type == "tower";
  json_object_set_new(args.get(), "lock", json_boolean(stored));
  if (stored) add_stored_tower(uci.get(), section, args.get());
  return args;
}

int change_tower(const std::string& bus, const std::string& device, json_t* args, json_t* result) {
  const TowerRequest request = read_request(args);
  if (rpc_arg_bool(args, "lock")) return lock_tower(bus, device, request, result);
  return unlock_tower(bus, device, request.section);
}

}  // namespace

TARN_RPC int scan_cell_tower(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    std::string device, reply;
    if (!bus || !modem_at_device(bus, device)) return -1;
    if (exchange(device, "AT+QSCAN=3,1", reply) != 0 || !is_ok(reply)) return -1;
    JsonPtr towers(json_array());
    append_qscan_towers(reply, towers.get(), get_signal_strength);
    json_object_set_new(result, "towers", towers.release());
    return 0;
  });
}

TARN_RPC int set_cell_tower(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus_arg = rpc_arg_string(args, "bus");
    // A negative slot names no SIM: nothing would be stored, yet the lock would be sent and
    // the interface restarted.
    if (arg_int32(args, "slot") < 0 || !bus_arg) return -1;
    const std::string bus(bus_arg);
    std::string device;
    if (!modem_at_device(bus, device)) return -1;
    const int confirm_within = confirm_within_arg(args);
    if (confirm_within == 0) return change_tower(bus, device, args, result);
    if (confirm_within < 0 ||
        !begin_radio_change(bus, RadioChange::CellLock,
                            restore_request(bus, arg_int32(args, "slot")), confirm_within)) {
      rpc_set_err(result, -1);
      return -1;
    }
    const int rc = change_tower(bus, device, args, result);
    finish_radio_change(bus, rc == 0);
    return rc;
  });
}

TARN_RPC int get_cell_tower(json_t* /*args*/, json_t* result) {
  return rpc_guard(result, [&] {
    TuciHandle uci = tuci_init();
    if (dual_sim_board()) {
      json_object_set_new(result, "slot1", stored_tower(uci.get(), "tower_sim1"));
      json_object_set_new(result, "slot2", stored_tower(uci.get(), "tower_sim2"));
    } else {
      json_object_set_new(result, "slot", stored_tower(uci.get(), "tower_sim"));
    }
    return 0;
  });
}
