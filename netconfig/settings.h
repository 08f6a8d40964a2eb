#pragma once
// Connection settings and the two-SIM slot configuration of one modem.
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"
#include "netconfig/connection_settings.h"
#include "rpc/rpc.h"

// A settings object of the web interface ({"apn": "internet", "roaming": true, ...}) as a
// record. Texts only from JSON strings ("apns" and "band_list" from any value, as JSON text),
// integers cut to 32 bits, booleans only from JSON true; anything else, or a null obj, leaves
// the field absent, 0 or false.
connection_settings settings_from_json(const json_t* obj);

// {"mode", "bus", "config"}: mode 0 (or none) applies the settings to the interface, 1 saves
// them as an APN profile, 2 does both and binds the profile to the SIM in use. A profile is
// saved only with a non-empty "description"; "id" then names it in the result (an empty or
// missing "id" draws a fresh one). Nothing for a bus without a modem or another mode. Refused
// with "err_code" -1, before anything is written, sent or started, in every mode: a "ttl" or
// "ttl_ipv6" outside 0-255, or an "id" that is no UCI section name (letters, digits, "_").
TARN_RPC int set_connect(json_t* args, json_t* result);
// Switching on: the "<sec4>_dual" slot section, the per-SIM settings (applied to the interface
// for the SIM in use; the automatic connection starts for a SIM in use without settings) and
// the timed switch. Switching off: with "current_sim", the slot changes now. No result keys,
// but "err_code" -1, before anything is written, sent or started, when "sim1_config" or
// "sim2_config" holds settings set_connect refuses.
TARN_RPC int set_slot_config(json_t* args, json_t* result);
// {"bus"} -> "current_sim", the slot section's keys, "sim1"/"sim2" (not while a switch runs)
// and the per-SIM copies "sim1_config", "sim2_config". "err_code" -1 without a bus or modem,
// -2 without a slot query, else a failed query's answer.
TARN_RPC int get_slot_config(json_t* args, json_t* result);

// Runs in the background, without a shell: "switch_sim_slot <bus> timing stop", then sim and
// a line feed into "/tmp/run/dual_sim/<sec4>/current_sim", then "switch_sim_slot <bus> update
// current". 0 when the job was started.
int start_slot_change(const std::string& bus, int sim);
