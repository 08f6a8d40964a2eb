#include "quectel/tower.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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
bool find_at_device(const char* bus, std::string& device) {
  if (!bus) return false;
  const modem_desc* desc = find_modem_by_bus(bus);
  return desc && find_device_by_port(bus, device, desc->at_port) == 0;
}

// netifd brings the interface down and up again so that it dials on the new cell.
void restart_interface(tuci_context* uci, const std::string& bus) {
  note_settings_change(bus);
  std::string section;
  bus_to_uci_section(bus, section);
  const std::string disabled = "network." + section + ".disabled";
  tuci_set(uci, disabled, "1");
  tuci_commit(uci, "network");
  platform_network_reload();
  pause_for(kDisabledPause);
  tuci_set(uci, disabled, "0");
  tuci_commit(uci, "network");
  platform_network_reload();
  pause_for(kEnabledPause);
  note_settings_change(bus);
}

struct TowerRequest {
  int32_t slot;
  std::string section;
  std::string network_type;
  int32_t pci, freq, band, scs, mnc, mcc, srxlev, squal, bandwidth;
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
  r.slot = arg_int32(args, "slot");
  r.section = tower_section(r.slot);
  r.network_type = arg_text(args, "network_type");
  r.pci = arg_int32(args, "pci");
  r.freq = arg_int32(args, "freq");
  r.band = arg_int32(args, "band");
  r.scs = arg_int32(args, "scs");
  r.mnc = arg_int32(args, "mnc");
  r.mcc = arg_int32(args, "mcc");
  r.srxlev = arg_int32(args, "srxlev");
  r.squal = arg_int32(args, "squal");
  r.bandwidth = arg_int32(args, "bandwidth");
  r.cellid = arg_text(args, "cellid");
  r.tac = arg_text(args, "tac");
  return r;
}

bool is_nr(const TowerRequest& r) { return r.network_type == "NR5G"; }

std::string lock_command(const TowerRequest& r) {
  char command[256];
  if (is_nr(r))
    std::snprintf(command, sizeof command, "AT+QNWLOCK=\"common/5g\",%d,%d,%d,%d", r.pci, r.freq,
                  r.scs, r.band);
  else
    std::snprintf(command, sizeof command, "AT+QNWLOCK=\"common/4g\",1,%d,%d", r.freq, r.pci);
  return command;
}

void stage_lock(tuci_context* uci, const TowerRequest& r) {
  const std::string base = "tarnmodem." + r.section + ".";
  auto text = [&](const char* option, const std::string& value) {
    tuci_set(uci, base + option, value);
  };
  auto number = [&](const char* option, int32_t value) { text(option, std::to_string(value)); };
  number("pci", r.pci);
  number("freq", r.freq);
  if (is_nr(r)) {
    number("band", r.band);
    number("scs", r.scs);
  }
  number("mnc", r.mnc);
  number("mcc", r.mcc);
  number("srxlev", r.srxlev);
  if (is_nr(r))
    number("bandwidth", r.bandwidth);
  else
    number("squal", r.squal);
  text("cellid", r.cellid);
  text("tac", r.tac);
  text("network_type", is_nr(r) ? "NR5G" : "LTE");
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

// Values longer than their read buffer are cut to it.
json_t* stored_tower(tuci_context* uci, const std::string& section) {
  json_t* tower = json_object();
  for (const StoredOption& option : kStoredOptions) {
    std::string value;
    tuci_get(uci, "tarnmodem." + section + "." + option.name, value, option.size);
    if (value.empty()) continue;
    json_object_set_new(
        tower, option.name,
        option.integer ? json_integer(atoi_text(value)) : json_string(value.c_str()));
  }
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
  json_object_set_new(args.get(), "lock", json_boolean(type == "tower"));
  if (type != "tower") return args;
  for (const StoredOption& option : kStoredOptions) {
    std::string value;
    tuci_get(uci.get(), "tarnmodem." + section + "." + option.name, value, option.size);
    if (value.empty()) continue;
    // The request reads these three as texts, whatever get_cell_tower shows.
    const std::string name = option.name;
    const bool text = name == "network_type" || name == "cellid" || name == "tac";
    json_object_set_new(args.get(), option.name,
                        text ? json_string(value.c_str()) : json_integer(atoi_text(value)));
  }
  return args;
}

int change_tower(const char* bus, const std::string& device, json_t* args, json_t* result) {
  const TowerRequest request = read_request(args);
  if (rpc_arg_bool(args, "lock")) return lock_tower(bus, device, request, result);
  return unlock_tower(bus, device, request.section);
}

}  // namespace

TARN_RPC int scan_cell_tower(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    std::string device, reply;
    if (!find_at_device(rpc_arg_string(args, "bus"), device)) return -1;
    if (exchange(device, "AT+QSCAN=3,1", reply) != 0 || !is_ok(reply)) return -1;
    JsonPtr towers(json_array());
    append_qscan_towers(reply, towers.get(), get_signal_strength);
    json_object_set_new(result, "towers", towers.release());
    return 0;
  });
}

TARN_RPC int set_cell_tower(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    std::string device;
    // A negative slot names no SIM: nothing would be stored, yet the lock would be sent and
    // the interface restarted.
    if (arg_int32(args, "slot") < 0 || !find_at_device(bus, device)) return -1;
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
