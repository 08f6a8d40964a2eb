#pragma once
// Radio changes that roll themselves back: a cell lock, a connection settings change (the band
// filter) or a SIM slot change made with "confirm_within" is tentative. Before the change the
// arguments that bring the previous settings back through the same handler are saved in
// "/var/run/tarn_modem/radio-change.<bus>.json" with a deadline. The change is kept once the
// modem is registered with its interface up (and, with the watchdog enabled for it, a probe
// answered); at the deadline without that, the saved arguments are replayed. The watchdog keeps
// the deadline, or a detached "tarn_modem -B <bus> radio-change-keeper" when it is not running.
#include <string>

#include <jansson.h>

#include "platform/json.h"
#include "rpc/rpc.h"

constexpr int kConfirmWithinMin = 60;
constexpr int kConfirmWithinMax = 900;

// "confirm_within" of a request: 0 when absent (the change is made as it always was), the
// seconds when an integer in 60-900, -1 otherwise (the request is refused).
int confirm_within_arg(json_t* args);

// The method whose handler makes the change and, with the saved arguments, undoes it.
enum class RadioChange { CellLock, Connection, Slot };

// Before the change: saves restore_args (taken) with the deadline. False, with nothing saved,
// when a change of the bus already waits for confirmation.
bool begin_radio_change(const std::string& bus, RadioChange change, JsonPtr restore_args,
                        int seconds);
// After it: a change that was not made is forgotten; a made one is marked applied and a keeper
// is started unless the watchdog runs.
void finish_radio_change(const std::string& bus, bool applied);

// {"change", "deadline", "applied"} of the bus's tentative change; null when there is none.
JsonPtr pending_radio_change(const std::string& bus);

// One look at the bus's tentative change: keeps it, restores the previous settings at the
// deadline, or leaves it waiting. Skips when another process is looking. False once nothing
// is pending.
bool keep_radio_change(const std::string& bus);
// The detached keeper: looks every few seconds until nothing is pending. Returns 0.
int run_radio_change_keeper(const std::string& bus);

// {"bus"}: the tentative change becomes permanent now ("confirmed" true); "err_code" -1 when
// the bus is missing or nothing waits for confirmation.
TARN_RPC int confirm_radio_change(json_t* args, json_t* result);
