/*
 * Serves the requests that set a modem's connection and its two-SIM switching, and the one that
 * reports the slot state. A JSON settings object is turned into a record and range-checked before
 * anything is stored or applied; then it goes to the interface, to a saved profile or to the
 * per-SIM copies. A change that carries a confirmation time passes through tentatively, which has
 * the way back recorded first. A slot change finishes in a detached job that runs the switch
 * script, with its texts built before the fork.
 */
#include "netconfig/settings.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>

#include "modem/common/registration.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/activity.h"
#include "netconfig/autoconnect.h"
#include "netconfig/interface.h"
#include "netconfig/option_json.h"
#include "netconfig/profiles.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/uci.h"
#include "watchdog/radio_change.h"

namespace {

// random_get draws these from letters, digits and "_", the characters a UCI section name may have.
constexpr int kProfileIdLength = 16;
// read_file_oneline keeps at most size - 1 characters, so 7 of the file's first line.
constexpr size_t kCurrentSimSize = 8;
constexpr size_t kSlotValueSize = 64;
constexpr char kSwitchScript[] = "/usr/bin/switch_sim_slot";
constexpr char kSwitchLock[] = "/var/run/switch-sim.lock";

// ---- settings object

using Text = std::optional<std::string> connection_settings::*;
using Number = int32_t connection_settings::*;
using Flag = bool connection_settings::*;

// Keys of the settings object and the fields they fill: one loop each, not a line per field.
constexpr std::pair<const char*, Text> kTextKeys[] = {
    {"id", &connection_settings::id},
    {"description", &connection_settings::description},
    {"protocol", &connection_settings::protocol},
    {"device", &connection_settings::device},
    {"service", &connection_settings::service},
    {"auth", &connection_settings::auth},
    {"apn", &connection_settings::apn},
    {"username", &connection_settings::username},
    {"password", &connection_settings::password},
    {"pin_code", &connection_settings::pin_code},
    {"dial_number", &connection_settings::dial_number},
    {"mtu", &connection_settings::mtu},
};
// Kept as JSON text instead of being taken apart: the array [1,3] is stored as "[1, 3]".
constexpr std::pair<const char*, Text> kJsonTextKeys[] = {
    {"apns", &connection_settings::apns},
    {"band_list", &connection_settings::band_list},
};
// These have no absent state: a missing key and an explicit 0 look the same afterwards.
constexpr std::pair<const char*, Number> kNumberKeys[] = {
    {"band_filter_mode", &connection_settings::band_filter_mode},
    {"ttl", &connection_settings::ttl},
    {"ttl_ipv6", &connection_settings::ttl_ipv6},
    {"apn_use", &connection_settings::apn_use},
};
constexpr std::pair<const char*, Flag> kFlagKeys[] = {
    {"roaming", &connection_settings::roaming},
    {"band_enable", &connection_settings::band_enable},
};

// Jansson's getters accept null, so a null obj, a missing key and a value that is no string all
// leave out as it was. An empty string does set it, so "absent" and "empty" stay distinct.
void read_text(const json_t* obj, const char* key, std::optional<std::string>& out) {
  if (const char* s = json_string_value(json_object_get(obj, key))) out = s;
}

// json_dumps returns an allocated text, which JsonText holds while it is copied into out.
void read_json_text(const json_t* obj, const char* key, std::optional<std::string>& out) {
  const json_t* value = json_object_get(obj, key);
  JsonText text(value ? json_dumps(value, 0) : nullptr);
  if (text) out = text.get();
}

// Jansson's integers have 64 bits; the step through uint32_t keeps the low 32, so 4294967297
// becomes 1 and -1 stays -1.
int32_t int_of(const json_t* obj, const char* key) {
  const json_t* value = json_object_get(obj, key);
  if (!json_is_integer(value)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(json_integer_value(value)));
}

// ---- SIM in use

std::string section_of(const std::string& bus) {
  std::string sec4;
  bus_to_uci_section(bus, sec4);
  return sec4;
}

// nullopt says only that the file could not be read. Any other content comes back as decimal_int
// reads it, so the number still has to pass is_sim_number before use.
std::optional<int> current_sim_file(const std::string& sec4) {
  std::string value;
  if (read_file_oneline(current_sim_path(sec4), value, kCurrentSimSize) != 0) return std::nullopt;
  return decimal_int(value);
}

// The gate before a number becomes part of an option name such as "sim1_profile"; 0 and negative
// answers stop here.
bool is_sim_number(int sim) { return sim == 1 || sim == 2; }

// ---- the slot change job: between fork and exec only async-signal-safe calls

void run_and_wait(const char* path, char* const argv[]) {
  // Forks once more inside the job, because execv would replace the job itself and the steps after
  // it would not run.
  pid_t pid = fork();
  if (pid == 0) {
    execv(path, argv);
    // _exit, not exit: this is a copy of the parent, whose exit handlers and buffered output must
    // not run a second time.
    _exit(127);
  }
  if (pid < 0) return;
  int status;
  // A signal may interrupt the wait, which then starts again. The status is not looked at: the job
  // goes on to its next step whether or not the script succeeded.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Takes a path already mapped by root_path, since mapping it here would allocate memory after the
// fork. Errors are not reported; the job has nobody to tell.
void write_all(const char* path, const std::string& data) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // An error or a write without progress ends the loop, so it cannot spin on a full file system.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
}

// execv takes char* const[] for historic reasons; it changes none of the texts.
char* exec_arg(const char* text) { return const_cast<char*>(text); }

// ---- set_slot_config steps

class SlotSection {
 public:
  // Joins the common prefix once; set then appends the option, giving
  // "tarnmodem.<sec4>_dual.enable" for "enable".
  SlotSection(tuci_context* ctx, const std::string& sec4)
      : ctx_(ctx), path_(joined({"tarnmodem.", sec4, "_dual"})) {}
  // A null value leaves the stored option alone. Through set_from, a key missing from the request
  // therefore keeps its earlier value instead of clearing it.
  void set(const char* option, const char* value) const {
    if (value) tuci_set(ctx_, joined({path_, ".", option}), value);
  }
  void set_from(json_t* args, const char* option, const char* key) const {
    set(option, rpc_arg_string(args, key));
  }
  const std::string& path() const { return path_; }

 private:
  // Borrowed: the caller's TuciHandle owns the context and must outlive each use of this object.
  tuci_context* ctx_;
  std::string path_;
};

// Handles one of the two SIMs. With a settings object, the SIM in use gets it on the interface and
// either SIM gets its own stored copy. Without one, the SIM in use falls back to the automatic
// connection and the other is left untouched.
void configure_sim(const std::string& bus, Desc desc, json_t* args, int sim, int in_use) {
  const json_t* config = json_object_get(args, sim == 1 ? "sim1_config" : "sim2_config");
  if (!json_is_object(config)) {
    if (sim == in_use) start_auto_connect(bus);
    return;
  }
  connection_settings settings = settings_from_json(config);
  if (sim == in_use) set_modem_config(bus, desc, settings);
  set_modem_dual_sim(bus, desc, settings, sim);
}

// A bus without a modem keeps its switching settings; the per-SIM settings need the model.
void enable_switching(const SlotSection& slot, const std::string& bus, const modem_desc* desc,
                      json_t* args) {
  // Sets options only in the caller's context; they are committed by set_slot_config once this
  // returns.
  slot.set("enable", "1");
  for (const char* key : {"main_sim", "failover_interval", "sim1_profile", "sim2_profile"})
    slot.set_from(args, key, key);
  if (desc) {
    // Asked once, so both calls below judge by the same answer even if the slot changes in
    // between.
    int in_use = sim_in_use(bus, *desc);
    configure_sim(bus, *desc, args, 1, in_use);
    configure_sim(bus, *desc, args, 2, in_use);
  }
  // Switching the timing off leaves the stored hour and minute in place, so get_slot_config still
  // reports them.
  const bool timing = rpc_arg_bool(args, "enable_timing");
  slot.set("timing_enable", timing ? "1" : "0");
  if (timing) {
    slot.set_from(args, "timing_hour", "hour");
    slot.set_from(args, "timing_min", "min");
  }
  // Sent on each call, "stop" included, without comparing against the timing stored before.
  spawn_detached({kSwitchScript, bus, "timing", timing ? "start" : "stop"});
}

void disable_switching(const SlotSection& slot, const std::string& bus, const modem_desc* desc,
                       json_t* args) {
  slot.set("enable", "0");
  slot.set("timing_enable", "0");
  const char* current = rpc_arg_string(args, "current_sim");
  // Without a requested SIM, a modem or a way to set its slot, only the two flags change.
  // set_slot_config makes the same test to decide whether the change can be rolled back, so the
  // two must stay in step.
  if (!current || !desc || !desc->set_slot) return;
  desc->set_slot(bus, *desc, current);
  start_slot_change(bus, decimal_int(current));
}

// ---- get_slot_config steps

class SlotReader {
 public:
  SlotReader(tuci_context* ctx, std::string section) : ctx_(ctx), section_(std::move(section)) {}
  // The query's return code is dropped: a missing option reads as empty text, which is what the
  // fallbacks look for.
  std::string get(const char* option) const {
    std::string value;
    tuci_get_name(ctx_, "tarnmodem", section_, option, value, kSlotValueSize);
    return value;
  }

 private:
  tuci_context* ctx_;
  std::string section_;
};

// An error set here does not end the request: get_slot_config still adds the stored settings to
// the same result.
void report_slot_query(const std::string& bus, json_t* result) {
  const modem_desc* desc = find_modem_by_bus(bus);
  if (!desc) return rpc_set_err(result, -1);
  if (!desc->get_slot) return rpc_set_err(result, -2);
  int slot = common_get_slot(bus, *desc);
  if (is_sim_number(slot))
    put_option(result, "current_sim", OptionKind::text, decimal_text(slot));
  else
    rpc_set_err(result, slot);
}

struct SlotField {
  ReplyField reply;
  const char* fallback;  // for an empty or missing option
};

// Each row names the reply key first and the UCI option second: "hour" is read from "timing_hour",
// the option enable_switching fills from the request's "hour". Renaming an option means changing
// both places.
constexpr SlotField kSlotFields[] = {
    {{"enable_switch", "enable", OptionKind::flag}, nullptr},
    {{"main_sim", "main_sim", OptionKind::text}, nullptr},
    {{"failover_interval", "failover_interval", OptionKind::text}, "300"},
    {{"sim1_profile", "sim1_profile", OptionKind::text_if_any}, nullptr},
    {{"sim2_profile", "sim2_profile", OptionKind::text_if_any}, nullptr},
    {{"enable_timing", "timing_enable", OptionKind::flag}, nullptr},
    {{"hour", "timing_hour", OptionKind::text}, "03"},
    {{"min", "timing_min", OptionKind::text}, "00"},
    {{"apn", "apn", OptionKind::text}, nullptr},
    {{"apns", "apns", OptionKind::json_if_any}, nullptr},
    {{"apn_use", "apn_use", OptionKind::number_if_any}, nullptr},
};

void report_slot_section(const SlotReader& r, json_t* result) {
  for (const SlotField& field : kSlotFields) {
    std::string value = r.get(field.reply.option);
    // The fallback goes into the reply only and is not stored: with no "timing_hour" set, the
    // reply says "03" while the configuration stays empty.
    if (value.empty() && field.fallback) value = field.fallback;
    put_option(result, field.reply.key, field.reply.kind, value);
  }
}

// "<sec4>_dual_sim1": what the platform knows of the card in slot 1.
void report_sim_information(tuci_context* ctx, const std::string& dual, json_t* result) {
  for (const char* sim : {"sim1", "sim2"}) {
    std::string section = joined({dual, "_", sim}), type;
    // Without an option name this asks for the section's type. No type means no such section, and
    // the SIM's key is then left out of the reply altogether.
    tuci_get_name(ctx, "tarnmodem", section, nullptr, type);
    if (type.empty()) continue;
    json_t* info = json_object();
    for (const char* key : {"carrier", "phone_number", "iccid"}) {
      std::string value;
      tuci_get_name(ctx, "tarnmodem", section, key, value);
      put_option(info, key, OptionKind::text_if_any, value);
    }
    // Hands info over to result, so it is not released here.
    json_object_set_new(result, sim, info);
  }
}

// Returns a new reference for the caller to pass on. What get_sim_config answers is not looked at,
// so a SIM without stored settings still has an object in the reply.
json_t* sim_copy(const char* section) {
  json_t* obj = json_object();
  get_sim_config("tarnmodem", section, obj);
  return obj;
}

// ---- set_connect steps

void bind_profile(const std::string& bus, Desc desc, const std::string& sec4,
                  const std::string& id) {
  // Goes by the SIM in use now; if that is neither 1 nor 2, the profile stays saved but unbound.
  int sim = sim_in_use(bus, desc);
  if (!is_sim_number(sim)) return;
  TuciHandle ctx = tuci_init();
  if (!ctx) return;
  const std::string dual = sec4 + "_dual";
  // Gives the section its type before an option goes into it, as it may not exist until slot
  // switching has been configured. For SIM 2 the option is then "sim2_profile", the one
  // enable_switching also writes.
  tuci_set_name(ctx.get(), "tarnmodem", dual, nullptr, "slot");
  tuci_set(ctx.get(), joined({"tarnmodem.", dual, ".sim", decimal_text(sim), "_profile"}), id);
  tuci_commit(ctx.get(), "tarnmodem");
}

// The profile's id, or nothing when no profile is saved.
std::optional<std::string> save_profile(const std::string& bus, Desc desc,
                                        const std::string& sec4, int64_t mode,
                                        connection_settings& settings) {
  // The chosen id is written into the caller's record, so in mode 2 apply_settings works with the
  // same id the profile was saved under.
  std::string fresh;
  random_get(fresh, kProfileIdLength);
  // An empty id names no profile, as the interface's "id" reads after disconnect.
  if (!settings.id || settings.id->empty()) settings.id = fresh;
  // Tested again although settings_acceptable has run: that check lets an empty id through, and
  // random_get leaves fresh empty when it fails.
  if (!profile_id_is_plain(*settings.id)) return std::nullopt;
  set_modem_profile(*settings.id, settings);
  // Bound only after the profile is stored, so the SIM's option does not name a profile still to
  // be written.
  if (mode == 2) bind_profile(bus, desc, sec4, *settings.id);
  return settings.id;
}

// 0 leaves the TTL or hop limit alone; anything beyond 255 (or negative) nft refuses, and with
// the rule file the whole firewall reload.
bool is_hop_limit(int32_t value) { return value >= 0 && value <= 255; }

// Checked before anything is written, saved, sent or started. An empty id names no profile.
bool settings_acceptable(const connection_settings& settings) {
  return is_hop_limit(settings.ttl) && is_hop_limit(settings.ttl_ipv6) &&
         (!settings.id || settings.id->empty() || profile_id_is_plain(*settings.id));
}

// The per-SIM settings objects meet the same checks as set_connect's, whether or not the
// request goes on to apply them.
bool slot_settings_acceptable(const json_t* args) {
  for (const char* key : {"sim1_config", "sim2_config"}) {
    const json_t* config = json_object_get(args, key);
    // A value that is no object counts as absent, just as configure_sim treats it.
    if (json_is_object(config) && !settings_acceptable(settings_from_json(config))) return false;
  }
  return true;
}

// file_sim is the number from the current_sim file, 0 when that could not be read. The interface
// is configured on every board; the rest is for dual-SIM boards only.
void apply_settings(const std::string& bus, Desc desc, const connection_settings& settings,
                    int file_sim) {
  set_modem_config(bus, desc, settings);
  if (!dual_sim_board()) return;
  TuciHandle ctx = tuci_init();
  if (!ctx) return;
  // The user chose the APN: the platform stops polling for one on this SIM.
  if (is_sim_number(file_sim))
    tuci_set(ctx.get(), joined({"tarnmodem.global.sim", decimal_text(file_sim), "_apn_polling"}),
             "0");
  set_modem_dual_sim(bus, desc, settings, 0);
  // Writes out the polling option set above, which until now exists only in this context.
  tuci_commit(ctx.get(), "tarnmodem");
}

}  // namespace

// The tables drive everything: a new setting needs a field and a row in the table of its kind, and
// no change here.
connection_settings settings_from_json(const json_t* obj) {
  connection_settings s;
  for (const auto& [key, field] : kTextKeys) read_text(obj, key, s.*field);
  for (const auto& [key, field] : kJsonTextKeys) read_json_text(obj, key, s.*field);
  for (const auto& [key, field] : kNumberKeys) s.*field = int_of(obj, key);
  for (const auto& [key, field] : kFlagKeys) s.*field = json_is_true(json_object_get(obj, key));
  return s;
}

int start_slot_change(const std::string& bus, int sim) {
  // Checked first, so that without the script no settings change is noted and no job is started.
  if (!router_command_present(kSwitchScript, "SIM slot change")) return -1;
  char* const stop[] = {exec_arg(kSwitchScript), exec_arg(bus.c_str()), exec_arg("timing"),
                        exec_arg("stop"), nullptr};
  char* const update[] = {exec_arg(kSwitchScript), exec_arg(bus.c_str()), exec_arg("update"),
                          exec_arg("current"), nullptr};
  // The texts are made before the fork because allocating memory is not async-signal-safe: another
  // thread could hold the allocator's lock at that moment, and the child would wait for it
  // forever.
  const std::string script = root_path(kSwitchScript);
  const std::string file =
      root_path(joined({"/tmp/run/dual_sim/", section_of(bus), "/current_sim"}));
  const std::string content = joined({decimal_text(sim), "\n"});

  note_settings_change(bus);
  // The order matters: the old timing is stopped and waited for, the file then gets the new number
  // ("2" and a line feed for SIM 2), and only then does "update current" start. The last execv
  // replaces the job, so nothing placed after it would run on success.
  return run_detached([&] {
    run_and_wait(script.c_str(), stop);
    write_all(file.c_str(), content);
    execv(script.c_str(), update);
  });
}

namespace {

// {"bus", "mode": 0, "config": <the interface's settings now>}: what a rollback replays.
JsonPtr connection_restore_args(const std::string& bus) {
  // Must run before the change, as it reads the interface's present settings. The "o" in the
  // format takes over the reference that release() gives up, so config is not freed twice.
  JsonPtr config(json_object());
  get_interface_config(bus, config.get());
  return JsonPtr(json_pack("{s:s,s:i,s:o}", "bus", bus.c_str(), "mode", 0, "config",
                           config.release()));
}

// {"bus", "enable_switch": false, "current_sim": <the SIM in use now>}.
JsonPtr slot_restore_args(const std::string& bus, Desc desc) {
  // Replayed through set_slot_config, this takes the disable_switching path back to the earlier
  // SIM. json_pack copies the number's text, so the temporary string may go right after the call.
  return JsonPtr(json_pack("{s:s,s:b,s:s}", "bus", bus.c_str(), "enable_switch", 0,
                           "current_sim", decimal_text(sim_in_use(bus, desc)).c_str()));
}

// The change runs as it always did without "confirm_within"; with it, it is tentative: saved
// first, marked applied after. false: refused ("err_code" -1), nothing changed.
bool tentatively(json_t* args, json_t* result, const std::string& bus, RadioChange change,
                 const std::function<JsonPtr()>& restore_args, const std::function<void()>& make) {
  const int confirm_within = confirm_within_arg(args);
  if (confirm_within == 0) {
    make();
    return true;
  }
  // The order of the tests counts: restore_args is called only for a valid time, and still before
  // make, so it describes the state to return to.
  if (confirm_within < 0 || !begin_radio_change(bus, change, restore_args(), confirm_within)) {
    rpc_set_err(result, -1);
    return false;
  }
  make();
  // Reached only when make has returned; an exception leaves the change begun but not marked as
  // applied.
  finish_radio_change(bus, true);
  return true;
}

}  // namespace

TARN_RPC int set_connect(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    int64_t mode = rpc_arg_int(args, "mode");
    const char* bus_arg = rpc_arg_string(args, "bus");
    const modem_desc* desc = bus_arg ? find_modem_by_bus(bus_arg) : nullptr;
    // No modem is not reported as an error: the call ends with the result untouched.
    if (!desc) return 0;
    const std::string bus = bus_arg;
    const bool applies = mode == 0 || mode == 2;
    // tentatively would refuse a bad time as well, but by then a profile could already have been
    // saved. Mode 1 applies nothing, so it does not look at the time.
    if (applies && confirm_within_arg(args) < 0) {
      rpc_set_err(result, -1);
      return 0;
    }
    connection_settings settings = settings_from_json(json_object_get(args, "config"));
    if (!settings_acceptable(settings)) {
      rpc_set_err(result, -1);
      return 0;
    }
    const std::string sec4 = section_of(bus);
    // Read before anything is applied; 0 stands for an unreadable file and fails is_sim_number
    // later.
    const int file_sim = current_sim_file(sec4).value_or(0);

    if ((mode == 1 || mode == 2) && settings.description && !settings.description->empty()) {
      // When no profile could be saved, the reply has no "id", and mode 2 still goes on to apply
      // the settings.
      if (std::optional<std::string> id = save_profile(bus, *desc, sec4, mode, settings))
        put_option(result, "id", OptionKind::text, *id);
    }
    if (applies)
      tentatively(args, result, bus, RadioChange::Connection,
                  [&] { return connection_restore_args(bus); },
                  [&] { apply_settings(bus, *desc, settings, file_sim); });
    // Flushes what was written to storage before the reply goes out, whichever mode was asked for.
    sync();
    return 0;
  });
}

TARN_RPC int set_slot_config(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus_arg = rpc_arg_string(args, "bus");
    // The bus becomes part of a section name, a file path and the script's arguments, so its form
    // is checked even though no modem has to be present.
    if (!bus_arg || !bus_is_name(bus_arg)) return 0;
    if (!slot_settings_acceptable(args)) {
      rpc_set_err(result, -1);
      return 0;
    }
    const std::string bus = bus_arg;
    const modem_desc* desc = find_modem_by_bus(bus);
    if (confirm_within_arg(args) < 0) {
      rpc_set_err(result, -1);
      return 0;
    }
    TuciHandle ctx = tuci_init();
    if (!ctx) return 0;
    SlotSection slot(ctx.get(), section_of(bus));
    // Run at once or through tentatively, but in both cases within this call, so capturing the
    // locals by reference holds.
    auto change = [&] {
      tuci_set(ctx.get(), slot.path(), "slot");
      if (rpc_arg_bool(args, "enable_switch"))
        enable_switching(slot, bus, desc, args);
      else
        disable_switching(slot, bus, desc, args);
      // On top of what set_modem_config and set_modem_dual_sim committed meanwhile.
      tuci_commit(ctx.get(), "tarnmodem");
    };
    // Only a slot change now can be rolled back; switching settings are not radio changes.
    const bool slot_change = !rpc_arg_bool(args, "enable_switch") &&
                             rpc_arg_string(args, "current_sim") && desc && desc->set_slot;
    // The returned bool is not needed: on refusal the error is already in result and change has
    // not run, so nothing was set or committed.
    if (slot_change)
      tentatively(args, result, bus, RadioChange::Slot,
                  [&] { return slot_restore_args(bus, *desc); }, change);
    else
      change();
    // slot and change still refer to this context; neither may be used from here on.
    ctx.reset();
    sync();
    return 0;
  });
}

TARN_RPC int get_slot_config(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    if (!bus) {
      rpc_set_err(result, -1);
      return 0;
    }
    report_slot_query(bus, result);
    const std::string dual = section_of(bus) + "_dual";
    TuciHandle ctx = tuci_init();
    // Without the configuration the reply ends here, with just the slot query's answer or error.
    if (!ctx) return 0;
    report_slot_section(SlotReader(ctx.get(), dual), result);
    // The lock file is only looked for, not taken. While it exists, the stored card details are
    // left out of the reply.
    if (!path_exists(kSwitchLock)) report_sim_information(ctx.get(), dual, result);
    json_object_set_new(result, "sim1_config", sim_copy("network_sim1"));
    json_object_set_new(result, "sim2_config", sim_copy("network_sim2"));
    return 0;
  });
}
