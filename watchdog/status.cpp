/*
 * Keeps the history of watchdog actions, writes the watchdog's log lines and answers the status
 * request. The answer joins four sources: the status file left by the last round, the settings as
 * they are now in UCI, the lock on the pid file and a pending radio change. The file and the
 * settings can therefore differ for a moment after a change.
 */
#include "watchdog/status.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/activity.h"
#include "platform/fd.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/root.h"
#include "watchdog/radio_change.h"
#include "watchdog/settings.h"
#include "watchdog/state_file.h"

namespace {

// json_object_set takes its own reference, so the value outlives the object it came from. A key
// that is missing stays missing.
void copy_key(json_t* from, json_t* to, const char* key) {
  if (json_t* value = json_object_get(from, key)) json_object_set(to, key, value);
}

}  // namespace

std::string watchdog_status_path(const std::string& bus) {
  return state_file_path("watchdog", bus);
}

std::string watchdog_pid_path() {
  std::string path = runtime_dir();
  path += "/watchdog.pid";
  return path;
}

// Asks the lock, not the number in the file, so a pid file left by a dead process counts as not
// running. The lock tried is a shared one, so that two callers asking at once do not take each
// other for the watchdog; if it is granted, it goes away with fd on return.
bool watchdog_running() {
  UniqueFd fd(::open(root_path(watchdog_pid_path()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Written whatever level the process set: inside the RPC daemon the library stays quiet, but a
// tentative change, its confirmation and its rollback must reach the log. The log cuts a
// message at 512 bytes too, so the buffer of the same size loses nothing more.
void watchdog_log(int level, const char* format, ...) {
  const int saved = __tarn_log_level__;
  // A higher number means a less urgent message. Only those beyond LOG_INFO, such as LOG_DEBUG,
  // depend on the level the process set.
  if (level > LOG_INFO && level > saved) return;
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // Raises the level for this one message: with a saved level of 3, a message of level 5 sets it
  // to 5 and the last line puts 3 back.
  if (level <= LOG_INFO && saved < level) tarn_log_level(level);
  // Passed as an argument to "%s" because a percent sign in the finished text must not be read as
  // a format again.
  ___tarn_log("watchdog", __LINE__, level, "%s", message);
  tarn_log_level(saved);
}

void record_watchdog_action(json_t* status, const std::string& bus, int step, const char* action,
                            const char* outcome) {
  json_t* actions = json_object_get(status, "actions");
  if (!json_is_array(actions)) {
    actions = json_array();
    // The status now owns the array, and the plain pointer stays valid as long as the status keeps
    // it.
    json_object_set_new(status, "actions", actions);
  }
  // "I" reads a json_int_t from the variable arguments, so the time needs the cast to that exact
  // type.
  json_array_append_new(actions, json_pack("{s:I,s:i,s:s,s:s}", "time",
                                           static_cast<json_int_t>(std::time(nullptr)), "step",
                                           step, "action", action, "outcome", outcome));
  while (json_array_size(actions) > kKeptActions) json_array_remove(actions, 0);
  watchdog_log(LOG_NOTICE, "%s: %s: %s", bus.c_str(), action, outcome);
}

void record_watchdog_action(const std::string& bus, int step, const char* action,
                            const char* outcome) {
  // Takes the file's lock, so it must not be called from inside an update of the same status.
  update_state(watchdog_status_path(bus), [&](json_t* status) {
    record_watchdog_action(status, bus, step, action, outcome);
  });
}

TARN_RPC int get_watchdog_status(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus_arg = rpc_arg_string(args, "bus");
    // Checked first because the name becomes part of a file path.
    if (!bus_arg || !bus_is_name(bus_arg)) {
      rpc_set_err(result, -1);
      return 0;
    }
    const std::string bus = bus_arg;
    JsonPtr status = load_state(watchdog_status_path(bus));
    // A modem being power cycled is gone for a while: its status still answers.
    if (!status && !find_modem_by_bus(bus)) {
      rpc_set_err(result, -1);
      return 0;
    }
    std::string sec4;
    bus_to_uci_section(bus, sec4);
    // Read afresh, so it can be ahead of the running watchdog until its next tick.
    json_object_set_new(result, "enabled", json_boolean(read_watchdog_settings(sec4).enabled));
    json_object_set_new(result, "running", json_boolean(watchdog_running()));
    if (!status) status.reset(json_object());
    for (const char* key : {"last_probe_time", "last_probe_result", "last_probe_detail",
                            "last_skip_time", "last_skip_reason", "consecutive_failures",
                            "current_step"})
      copy_key(status.get(), result, key);
    // Before the first finished round the file has no counters; 0 stands in for them, and the step
    // name below relies on current_step.
    for (const char* key : {"consecutive_failures", "current_step"})
      if (!json_object_get(result, key)) json_object_set_new(result, key, json_integer(0));
    const int step = static_cast<int>(json_integer_value(json_object_get(result, "current_step")));
    json_object_set_new(result, "current_step_name", json_string(watchdog_step_name(step)));
    json_t* actions = json_object_get(status.get(), "actions");
    // The list is borrowed from status, hence the set that adds a reference; the new empty array
    // is handed over instead.
    if (json_is_array(actions))
      json_object_set(result, "actions", actions);
    else
      json_object_set_new(result, "actions", json_array());
    // release() passes ownership to result, which would otherwise hold a freed object.
    if (JsonPtr pending = pending_radio_change(bus))
      json_object_set_new(result, "radio_change", pending.release());
    return 0;
  });
}
