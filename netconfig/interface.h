#pragma once
// The modem's netifd interface ("network.<sec4>") and the per-SIM copies of its settings
// ("tarnmodem.network_sim1", "tarnmodem.network_sim2").
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"
#include "netconfig/connection_settings.h"

// Rebuilds "network.<sec4>" from the settings, hands APN and credentials to the model's
// set_apn/set_auth, drops the profile binding of the SIM in use on a dual-SIM router when the
// settings are not a saved profile (no description), runs the router service writers, and
// cycles the network (reload, 3 s pause, enable, reload). Always 0.
int set_modem_config(const std::string& bus, const modem_desc& desc,
                     const connection_settings& settings);
// Rebuilds "tarnmodem.network_sim<sim>" from the settings; sim 0 means the SIM in use now (slot
// query, else the current SIM file). Always 0.
int set_modem_dual_sim(const std::string& bus, const modem_desc& desc,
                       const connection_settings& settings, int sim);
// Sets the settings keys ("protocol", "apn", "ttl", "roaming", "band_list", "apns" ...) read
// from package.section into obj; "ttl" and "ttl_ipv6" always come from "tarnmodem.<section>".
// Always 0.
int get_sim_config(const std::string& package, const std::string& section, json_t* obj);
// The keys of get_sim_config for "network.<sec4>" of the bus, as get_config reports them:
// "apn" only when not empty, no "apns" and "apn_use". Always 0.
int get_interface_config(const std::string& bus, json_t* obj);

// The SIM in use: the slot query's 1 or 2 when the model has one, else the decimal value of
// the current SIM file; the slot query's answer (0 without one) when neither tells.
int sim_in_use(Bus bus, Desc desc);

// "/var/run/dual_sim/<sec4>/current_sim": the number of the SIM in use, kept by the platform.
std::string current_sim_path(const std::string& sec4);
