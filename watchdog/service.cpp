/*
 * Watches the modems in one loop and tries to bring back those that stop answering. Each tick
 * first brings the settings and the modem map up to date, then runs the rounds that are due, then
 * the added tasks. A round probes the modem or notes why it did not; a failed probe may lead to a
 * recovery step, whose wait sets the time of the next round. Failure count and step live in memory
 * and are copied to the status file, where a restarted process picks them up. Signal handlers only
 * set flags, which the loop reads between pieces of work.
 */
#include "watchdog/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "modem/common/documents.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/activity.h"
#include "platform/fd.h"
#include "platform/log.h"
#include "platform/pause.h"
#include "platform/root.h"
#include "watchdog/radio_change.h"
#include "watchdog/round.h"
#include "watchdog/settings.h"
#include "watchdog/state_file.h"
#include "watchdog/status.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTick{1000};
// Keeps the loop from spinning when pause_scale() is small: at 0.001 a tick would last 1 ms and is
// raised to 20 ms.
constexpr milliseconds kTickFloor{20};
// sleep_for goes back to sleep after a signal, so the flags are looked at between slices, about 50
// ms late at worst.
constexpr milliseconds kSleepSlice{50};
constexpr std::time_t kDay = 24 * 60 * 60;
constexpr char kConfigFile[] = "/etc/config/tarnmodem";

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;

void on_stop(int) { g_stop = 1; }
void on_reload(int) { g_reload = 1; }

// A static inside a function is built on the first call, so a task can be added even while other
// static objects are still being set up.
std::vector<WatchdogTask>& tasks() {
  static std::vector<WatchdogTask> list;
  return list;
}

milliseconds scaled(milliseconds length) {
  return milliseconds(static_cast<long long>(length.count() * pause_scale()));
}

milliseconds scaled_seconds(int seconds) { return scaled(milliseconds(seconds * 1000LL)); }

// Sleeps, waking early for a signal.
void sleep_unless_signalled(milliseconds length) {
  const Clock::time_point end = Clock::now() + length;
  while (!g_stop && !g_reload && Clock::now() < end)
    std::this_thread::sleep_for(std::min(kSleepSlice, std::chrono::duration_cast<milliseconds>(
                                                          end - Clock::now())));
}

void install_signals() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_reload;
  sigaction(SIGHUP, &sa, nullptr);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
}

// The lock is held for the life of the process; the file says which one it is.
UniqueFd take_pid_file() {
  if (!make_runtime_dir()) return UniqueFd();
  // Opened without O_TRUNC: the pid of a running watchdog must survive a second start that fails
  // on the lock. O_CLOEXEC keeps a program started from here from inheriting the descriptor and
  // holding the lock after this process ends.
  UniqueFd fd(::open(root_path(watchdog_pid_path()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  char pid[24];
  const int length = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(::getpid()));
  if (::ftruncate(fd.get(), 0) == 0 && ::write(fd.get(), pid, static_cast<size_t>(length)) < 0) {
  }
  return fd;
}

// Nanoseconds and size too: two writes within one second must both be seen. Empty when the
// file is missing.
using ConfigStamp = char[96];
void read_config_stamp(ConfigStamp& stamp) {
  stamp[0] = '\0';
  struct stat st;
  if (::stat(root_path(kConfigFile).c_str(), &st) != 0) return;
  // The inode number also catches a file that was replaced by a rename.
  std::snprintf(stamp, sizeof stamp, "%lld.%ld %lld %llu", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_size),
                static_cast<unsigned long long>(st.st_ino));
}

// Counts over a sliding window, not a calendar day: a step taken at 10:00 counts until 09:59:59
// the next day. A missing list gives 0.
int limited_steps_today(const json_t* status, std::time_t now) {
  int count = 0;
  const json_t* times = json_object_get(status, "limited_steps");
  for (size_t i = 0; i < json_array_size(times); ++i)
    if (now - json_integer_value(json_array_get(times, i)) < kDay) ++count;
  return count;
}

// Copies only the entries younger than a day, so the list does not grow without end. The old list
// belongs to status and is released by the final set, so it has to be read before that.
void note_limited_step(json_t* status, std::time_t now) {
  json_t* kept = json_array();
  const json_t* times = json_object_get(status, "limited_steps");
  for (size_t i = 0; i < json_array_size(times); ++i) {
    json_t* t = json_array_get(times, i);
    if (now - json_integer_value(t) < kDay) json_array_append(kept, t);
  }
  json_array_append_new(kept, json_integer(static_cast<json_int_t>(now)));
  json_object_set_new(status, "limited_steps", kept);
}

struct ModemWatch {
  std::string bus, sec4;
  WatchdogSettings settings;
  // An entry stays in the map while its modem is off the bus, so a modem that vanishes during a
  // power cycle comes back with its failures and step.
  bool present = false;
  Clock::time_point next_round{};
  int failures = 0;
  int step = kStepNone;
};

class Watchdog {
 public:
  void tick() {
    refresh_settings();
    follow_bus_list();
    for (auto& [bus, modem] : modems_) {
      if (g_stop) return;
      // Done even when probing is turned off for this modem.
      if (modem.present) keep_radio_change(bus);
      if (modem.present && modem.settings.enabled && Clock::now() >= modem.next_round)
        round(modem);
    }
    run_tasks();
  }

 private:
  void refresh_settings() {
    ConfigStamp stamp;
    read_config_stamp(stamp);
    if (!g_reload && std::strcmp(stamp, config_stamp_) == 0) return;
    if (g_reload) watchdog_log(LOG_INFO, "reloading the settings");
    // Cleared before the settings are read, so that a SIGHUP arriving meanwhile causes another
    // reload.
    g_reload = 0;
    std::memcpy(config_stamp_, stamp, sizeof stamp);
    for (auto& [bus, modem] : modems_) load_settings(modem);
  }

  void load_settings(ModemWatch& modem) {
    const bool was_enabled = modem.settings.enabled;
    modem.settings = read_watchdog_settings(modem.sec4);
    // Only a change from off to on makes a round due at once. For a modem already watched, a new
    // interval takes effect when the next round sets its successor.
    if (modem.settings.enabled && !was_enabled) {
      modem.next_round = Clock::now();
      watchdog_log(LOG_INFO, "%s: watching, probe round every %d s", modem.bus.c_str(),
                    modem.settings.interval);
    }
    if (!modem.settings.enabled) modem.failures = 0, modem.step = kStepNone;
  }

  void follow_bus_list() {
    for (auto& [bus, modem] : modems_) modem.present = false;
    for_each_modem([this](const std::string& bus, const modem_desc&) {
      auto [it, added] = modems_.try_emplace(bus);
      ModemWatch& modem = it->second;
      if (added) {
        modem.bus = bus;
        bus_to_uci_section(bus, modem.sec4);
        // Has to come before load_settings(), which clears the resumed counters again when the
        // watchdog is off for this modem.
        resume(modem);
        load_settings(modem);
        watchdog_log(LOG_INFO, "%s: modem found", bus.c_str());
      }
      modem.present = true;
    });
  }

  // A restarted watchdog goes on where the last one stopped.
  void resume(ModemWatch& modem) {
    // Without a usable file the pointer is null, and jansson then reads both values as 0.
    JsonPtr status = load_state(watchdog_status_path(modem.bus));
    modem.failures = static_cast<int>(json_integer_value(json_object_get(status.get(), "consecutive_failures")));
    modem.step = static_cast<int>(json_integer_value(json_object_get(status.get(), "current_step")));
  }

  // Why the modem is left alone this round; nullptr when it may be probed.
  const char* reason_to_wait(const ModemWatch& modem, const modem_desc& desc) {
    if (get_enable_status(modem.bus, desc, nullptr) == 0) return "interface disabled";
    if (auto_connect_running(modem.bus)) return "automatic connection running";
    if (auto last = last_settings_change(modem.bus)) {
      // The change time has whole seconds, so up to one second of it may be lost; the extra second
      // makes up for that and is not scaled. With a grace of 90 and a scale of 1, the modem is
      // left alone for 91 s.
      const auto since = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(*last);
      if (since < scaled_seconds(modem.settings.grace) + std::chrono::seconds(1))
        return "settings changed moments ago";
    }
    if (pending_radio_change(modem.bus)) return "radio change waiting for confirmation";
    return nullptr;
  }

  void round(ModemWatch& modem) {
    const modem_desc* desc = find_modem_by_bus(modem.bus);
    // The modem left since the bus list was read. next_round stays as it was, so the first tick
    // that finds the modem again tries at once.
    if (!desc) return;
    modem.next_round = Clock::now() + scaled_seconds(modem.settings.interval);
    const std::time_t now = std::time(nullptr);
    const std::string status_path = watchdog_status_path(modem.bus);
    // A skipped round changes neither the failure count nor the step.
    if (const char* wait = reason_to_wait(modem, *desc)) {
      watchdog_log(LOG_DEBUG, "%s: probe skipped, %s", modem.bus.c_str(), wait);
      update_state(status_path, [&](json_t* status) {
        json_object_set_new(status, "last_skip_time", json_integer(now));
        json_object_set_new(status, "last_skip_reason", json_string(wait));
      });
      return;
    }
    const ProbeOutcome probe = probe_modem(modem.bus, modem.settings);
    const char* result = probe.answered ? "answered" : "failed";
    watchdog_log(probe.answered ? LOG_INFO : LOG_WARNING, "%s: probe %s: %s", modem.bus.c_str(),
                  result, probe.detail.c_str());
    // The probe ran before this, without the lock, but act() runs inside and holds the status
    // file's lock for as long as the step takes. Actions must be recorded here through the
    // overload that gets status, as the other one would wait for this same lock.
    update_state(status_path, [&](json_t* status) {
      json_object_set_new(status, "last_probe_time", json_integer(now));
      json_object_set_new(status, "last_probe_result", json_string(result));
      set_json_string(status, "last_probe_detail", probe.detail);
      if (probe.answered) {
        // An outage that ended before a step was taken leaves no "recovered" entry.
        if (modem.step != kStepNone)
          record_watchdog_action(status, modem.bus, kStepNone, "recovered", probe.detail.c_str());
        modem.failures = 0;
        modem.step = kStepNone;
      } else {
        ++modem.failures;
        act(modem, *desc, status, now);
      }
      json_object_set_new(status, "consecutive_failures", json_integer(modem.failures));
      json_object_set_new(status, "current_step", json_integer(modem.step));
    });
  }

  void act(ModemWatch& modem, const modem_desc& desc, json_t* status, std::time_t now) {
    const int step = ladder_step(modem.settings, modem.failures, sim_switch_possible(modem.bus, desc),
                                 limited_steps_today(status, now));
    if (step == kStepNone) return;
    if (watchdog_step_is_limited(step)) note_limited_step(status, now);
    modem.step = step;
    const std::string outcome = run_watchdog_step(step, modem.bus, desc);
    record_watchdog_action(status, modem.bus, step, watchdog_step_name(step), outcome.c_str());
    // The longer of the two waits counts: with an interval of 30, a radio reset waits its default
    // 90 s and a check, whose default is 0, waits 30 s. The time runs from the end of the step and
    // replaces the one set by round().
    const int recovery = std::max(modem.settings.recovery[step], modem.settings.interval);
    modem.next_round = Clock::now() + scaled_seconds(recovery);
  }

  void run_tasks() {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < tasks().size(); ++i) {
      if (g_stop) return;
      // Due times are matched to tasks by index. A task seen for the first time is due at once,
      // and runs missed during a long step are not made up for.
      if (task_due_.size() <= i) task_due_.push_back(now);
      if (now < task_due_[i]) continue;
      tasks()[i].run();
      task_due_[i] = now + scaled(std::chrono::duration_cast<milliseconds>(tasks()[i].period));
    }
  }

  std::map<std::string, ModemWatch> modems_;
  // Equal to no stamp that read_config_stamp() can produce, not even the empty one of a missing
  // file, so the first tick counts as a change.
  ConfigStamp config_stamp_ = "none";
  std::vector<Clock::time_point> task_due_;
};

}  // namespace

void add_watchdog_task(WatchdogTask task) { tasks().push_back(std::move(task)); }

int run_watchdog() {
  UniqueFd pid_file = take_pid_file();
  if (!pid_file) {
    std::fputs("watchdog: already running\n", stderr);
    return 1;
  }
  // The handlers are in place before "ready" is printed, so whoever waits for that line can send
  // signals right away. The flush is needed because stdout is buffered when it goes to a pipe.
  install_signals();
  tarn_log_level(LOG_INFO);
  watchdog_log(LOG_INFO, "started");
  std::puts("ready");
  std::fflush(stdout);
  Watchdog watchdog;
  const milliseconds tick = std::max(scaled(kTick), kTickFloor);
  while (!g_stop) {
    watchdog.tick();
    sleep_unless_signalled(tick);
  }
  watchdog_log(LOG_INFO, "stopped");
  return 0;
}
