#include "watchdog/radio_change.h"

#include <syslog.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <thread>
#include <vector>

#include "modem/common/documents.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/activity.h"
#include "netconfig/settings.h"
#include "platform/files.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "quectel/tower.h"
#include "watchdog/round.h"
#include "watchdog/settings.h"
#include "watchdog/state_file.h"
#include "watchdog/status.h"

namespace {

using std::chrono::milliseconds;

// After the change is made, the modem needs a moment to drop the old cell or SIM before its
// state means anything.
constexpr int kSettleSeconds = 15;
constexpr milliseconds kKeeperPoll{3000};
constexpr milliseconds kKeeperPollFloor{50};

// The handler that made a change also undoes it, given the saved arguments.
struct ChangeKind {
  RadioChange change;
  const char* name;
  const char* tentative;  // the action recorded when it is made
  int (*handler)(json_t* args, json_t* result);
};
constexpr ChangeKind kChangeKinds[] = {
    {RadioChange::CellLock, "cell_lock", "tentative cell_lock", set_cell_tower},
    {RadioChange::Connection, "connection", "tentative connection", set_connect},
    {RadioChange::Slot, "slot", "tentative slot", set_slot_config},
};

const ChangeKind* kind_of(RadioChange change) {
  for (const ChangeKind& k : kChangeKinds)
    if (k.change == change) return &k;
  return nullptr;
}

std::string change_path(const std::string& bus) {
  return state_file_path("radio-change", bus);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The waits of a tentative change scale with the pauses, as every wait of the program does.
double scaled(double seconds) { return seconds * pause_scale(); }

json_int_t whole(double seconds) { return static_cast<json_int_t>(std::floor(seconds)); }

double number_of(const json_t* obj, const char* key) {
  return json_number_value(json_object_get(obj, key));
}

// Replays the saved arguments through the handler that made the change.
void restore(const char* change, json_t* args) {
  for (const ChangeKind& k : kChangeKinds) {
    if (std::strcmp(change, k.name) != 0) continue;
    JsonPtr result(json_object());
    k.handler(args, result.get());
    return;
  }
}

// The action recorded for what became of the change.
std::string change_action(const char* change) {
  std::string action = change;
  action += " change";
  return action;
}

bool change_holds(const std::string& bus) {
  const modem_desc* desc = find_modem_by_bus(bus);
  if (!desc || !modem_registered(bus, *desc) || get_connect_status(bus, *desc) != 0) return false;
  std::string sec4;
  bus_to_uci_section(bus, sec4);
  const WatchdogSettings settings = read_watchdog_settings(sec4);
  return !settings.enabled || probe_modem(bus, settings).answered;
}

void start_keeper(const std::string& bus) {
  if (watchdog_running()) return;
  // One range of C strings makes the argument list: cheaper than an initializer list of strings.
  const char* const argv[] = {"tarn_modem", "-B", bus.c_str(), "radio-change-keeper"};
  spawn_detached(std::vector<std::string>(std::begin(argv), std::end(argv)));
}

}  // namespace

int confirm_within_arg(json_t* args) {
  json_t* value = json_object_get(args, "confirm_within");
  if (!value) return 0;
  if (!json_is_integer(value)) return -1;
  json_int_t seconds = json_integer_value(value);
  return seconds >= kConfirmWithinMin && seconds <= kConfirmWithinMax ? static_cast<int>(seconds)
                                                                      : -1;
}

bool begin_radio_change(const std::string& bus, RadioChange change, JsonPtr restore_args,
                        int seconds) {
  const ChangeKind* kind = kind_of(change);
  if (!kind || !bus_is_name(bus)) return false;
  const std::string path = change_path(bus);
  StateLock lock(path);
  if (!lock.owns() || load_state(path)) return false;
  const double deadline = now_seconds() + scaled(seconds);
  JsonPtr record(json_pack("{s:s,s:f,s:I,s:O}", "change", kind->name, "deadline_at", deadline,
                           "deadline", whole(deadline), "restore", restore_args.get()));
  if (!record || !store_state(path, record.get())) return false;
  char outcome[48];
  std::snprintf(outcome, sizeof outcome, "kept if confirmed within %d s", seconds);
  record_watchdog_action(bus, 0, kind->tentative, outcome);
  return true;
}

void finish_radio_change(const std::string& bus, bool applied) {
  const std::string path = change_path(bus);
  {
    StateLock lock(path);
    JsonPtr record = load_state(path);
    if (!record) return;
    if (!applied) {
      remove_state(path);
      return;
    }
    json_object_set_new(record.get(), "applied_at", json_real(now_seconds()));
    store_state(path, record.get());
  }
  start_keeper(bus);
}

JsonPtr pending_radio_change(const std::string& bus) {
  if (!bus_is_name(bus)) return nullptr;
  JsonPtr record = load_state(change_path(bus));
  if (!record) return nullptr;
  return JsonPtr(json_pack("{s:O,s:O,s:b}", "change", json_object_get(record.get(), "change"),
                           "deadline", json_object_get(record.get(), "deadline"), "applied",
                           json_object_get(record.get(), "applied_at") != nullptr));
}

bool keep_radio_change(const std::string& bus) {
  if (!bus_is_name(bus)) return false;
  const std::string path = change_path(bus);
  // The watchdog asks every second for every modem: nothing pending costs one access().
  if (!path_exists(path)) return false;
  StateLock lock(path, false);
  if (!lock.owns()) return true;  // the handler or another keeper is at it
  JsonPtr record = load_state(path);
  if (!record) return false;
  const char* change = json_string_value(json_object_get(record.get(), "change"));
  if (!change) change = "";
  const std::string action = change_action(change);
  const double now = now_seconds();
  const double deadline = number_of(record.get(), "deadline_at");
  const json_t* applied = json_object_get(record.get(), "applied_at");
  // A handler that died half-way leaves no applied time: the deadline still counts.
  const bool settled = applied ? now >= json_number_value(applied) + scaled(kSettleSeconds)
                               : now >= deadline;
  // The event is recorded before the file goes: whoever sees nothing pending sees the outcome.
  if (settled && change_holds(bus)) {
    record_watchdog_action(bus, 0, action.c_str(), "kept: registered and connected");
    remove_state(path);
    return false;
  }
  if (now < deadline) return true;
  watchdog_log(LOG_INFO, "%s: %s change not confirmed in time, restoring", bus.c_str(), change);
  restore(change, json_object_get(record.get(), "restore"));
  record_watchdog_action(bus, 0, action.c_str(), "restored the previous settings");
  remove_state(path);
  return false;
}

int run_radio_change_keeper(const std::string& bus) {
  const milliseconds poll =
      std::max(milliseconds(static_cast<long long>(kKeeperPoll.count() * pause_scale())),
               kKeeperPollFloor);
  while (keep_radio_change(bus)) std::this_thread::sleep_for(poll);
  return 0;
}

TARN_RPC int confirm_radio_change(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    if (!bus || !bus_is_name(bus)) {
      rpc_set_err(result, -1);
      return 0;
    }
    const std::string path = change_path(bus);
    JsonPtr record;
    {
      StateLock lock(path);
      record = load_state(path);
      if (record) remove_state(path);
    }
    if (!record) {
      rpc_set_err(result, -1);
      return 0;
    }
    const char* change = json_string_value(json_object_get(record.get(), "change"));
    record_watchdog_action(bus, 0, change_action(change ? change : "radio").c_str(), "confirmed");
    json_object_set_new(result, "confirmed", json_true());
    return 0;
  });
}
