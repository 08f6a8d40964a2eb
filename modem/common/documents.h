#pragma once
// The modem information and status documents, their RPC handlers, the generic debug dump and
// the connection state of a modem's interface.
#include <cstdint>
#include <string>
#include <string_view>

#include <jansson.h>

#include "modem/modem_desc.h"
#include "platform/json.h"
#include "rpc/rpc.h"

// All-modem handlers: no arguments; an empty bus list answers "err_code" -1 (get_info: an
// empty "modems" array). get_name, get_sim_signal and get_sim_info leave the keys of the last
// modem. get_debug_msg: "bus"; "msgs" or the dump's failure as "err_code".
TARN_RPC int get_info(json_t* args, json_t* result);
TARN_RPC int get_status(json_t* args, json_t* result);
TARN_RPC int get_name(json_t* args, json_t* result);
TARN_RPC int get_sim_signal(json_t* args, json_t* result);
TARN_RPC int get_sim_info(json_t* args, json_t* result);
TARN_RPC int get_debug_msg(json_t* args, json_t* result);

// Fills obj with the information document (name, identity, features, ports, protocols, SIM
// card, type). Returns 0.
int get_modem_info(Bus bus, Desc desc, json_t* obj);
// Fills obj with the status document (slot, "bus", "simcard", "network"). Returns 0.
int get_modem_status(Bus bus, Desc desc, json_t* obj);
// Sets "simcard"; returns the SIM state code when it is negative or 4 (nothing set), else 0.
int get_modem_sim_status(Bus bus, Desc desc, json_t* obj);
// Sets "network" when the modem's interface is configured and enabled; -1 when its network
// device name cannot be derived ("network" then is {"status": 1}), else 0.
int get_modem_network_status(Bus bus, Desc desc, json_t* obj);

// 1 when network.<section> exists and its "disabled" is not "1", else 0. obj is not used.
int get_enable_status(Bus bus, Desc desc, json_t* obj);
// Kernel address and netmask of ifname, then netifd's first address and first route nexthop
// of the modem's interface over them (ip, netmask, gateway: IPv4 texts of up to 15 chars).
// The kernel query's result, or -1 when netifd's reply is missing or not JSON.
int get_ifstats(Bus bus, const std::string& ifname, std::string& ip, std::string& netmask,
                std::string& gateway);
// The netifd interface that carries the modem's IPv4 connection: "<sec4>", or "<sec4>_4" for
// the QMI and QCM protocols, whose IPv4 lives in a sub-interface.
std::string netifd_interface_of(const std::string& bus);
// netifd's "status" object of that interface; null when it does not answer with one.
JsonPtr netifd_interface_status(const std::string& bus);
// 0 when netifd reports the modem's interface up, else 1.
int get_connect_status(Bus bus, Desc desc);
// Up to count times: wait 3 s and test; 0 as soon as it is up, else one last test's result.
int connect_status_poll(Bus bus, Desc desc, int count);

// The get_debug_info slot: "AT", "ATI", "AT+GMI", "AT+CIMI", "AT+CPIN?", "AT+CREG",
// "AT+CSQ", "AT+GSN", "AT+COPS?" in turn, each answered one as {"cmd", "result"} appended to
// array. 0 when one was answered, -1 without an AT device or any answer.
int common_get_debug_info(Bus bus, Desc desc, json_t* array);

// A custom APN set name names a file in /etc and a UCI section: a plain name only.
bool custom_apn_name_is_plain(std::string_view name);
// "AT+CIMI": the first run of decimal digits, at most six (MCC and up to three MNC digits);
// empty when the reply has none.
std::string parse_cimi_mccmnc(std::string_view reply);
