#pragma once
// APN profiles: one "apnprofile" section of type "rule" per profile, named by its id.
#include <string>
#include <string_view>

#include <jansson.h>

#include "netconfig/connection_settings.h"
#include "rpc/rpc.h"

// A profile id names a UCI section: letters, digits and "_" only.
bool profile_id_is_plain(std::string_view id);

// Writes the settings into "apnprofile.<id>" (created as "rule" when missing). The section is
// not cleared first: options the settings do not write keep their earlier values, except
// "apns" and "apn_use", which are deleted when absent or 0. 0, or -1 for an id that is not
// plain.
int set_modem_profile(const std::string& id, const connection_settings& settings);

// {"id"}: deletes the profile and has the switch script drop it ("switch_sim_slot modem
// clear_profile <id>"). No result keys; nothing happens without a plain id.
TARN_RPC int remove_profile(json_t* args, json_t* result);
// {"bus"} (optional) -> "profiles" in UCI order; with a bus also "sim1_config" (and on a
// dual-SIM router "sim2_config", the per-SIM copies; else the interface) and "band_info".
// A profile without "device" reports the bus's fallback device ("/dev/cdc-wdm0" without a bus).
TARN_RPC int get_profile_list(json_t* args, json_t* result);
