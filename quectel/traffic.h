#pragma once
// Quectel traffic counters, their periodic saving and the init slot.
#include <cstdint>
#include <string>
#include <string_view>

#include <jansson.h>

#include "modem/modem_desc.h"
#include "rpc/rpc.h"

// Re-applies the stored saving choice; on a dual-SIM board it also has switch_sim_slot
// refresh the slot state. 0, or the result of switching saving on.
int quectel_init(Bus bus, Desc desc);
// sent and received from the LTE or, when "AT+QCSQ" reports NR5G, the NR counter. 0; -1
// without an AT port; -2 when five reads gave no counter line (outputs untouched).
int quectel_traffic_count(Bus bus, Desc desc, int64_t& sent, int64_t& received);
// Zeroes the counter of the current technology: 0 on OK, -1 without an AT port, -2 otherwise.
int quectel_reset_traffic(Bus bus, Desc desc);
// "AT+QAUGDCNT=30" (non-zero enable) or "AT+QAUGDCNT=0": 0 on OK, -1 no AT port, -2 otherwise.
int quectel_set_traffic_auto_save(Bus bus, Desc desc, int enable);
// 1 saving on, 0 off or no usable reply, -1 no AT port, -2 the exchange failed.
int quectel_get_traffic_config(Bus bus, Desc desc);

// tarnmodem.<section>.traffic_auto_save as "1" or "0" (section type "modem"); returns 0.
int uci_set_traffic_config(const std::string& bus, int enable);
// 1 when the stored value is exactly "1", else 0.
int uci_get_traffic_config(const std::string& bus);

// The two numbers of a counter line "<prefix><first>,<second>\r" ("+QGDCNT: 100,200\r\n"),
// read as atoll does. false (outputs untouched) without the prefix, or when the comma or the
// CR after the second number is missing from that line.
bool parse_traffic_counter(std::string_view reply, std::string_view prefix, int64_t& first,
                           int64_t& second);
// "AT+QAUGDCNT?": the number after "+QAUGDCNT: " as atoi reads it; 0 without the prefix.
int parse_qaugdcnt_read(std::string_view reply);

// Handlers, each with "bus": -1 no modem, -2 no such slot, else the slot's failure.
TARN_RPC int reset_traffic_count(json_t* args, json_t* result);
// "enable": only JSON true switches saving on. The choice is stored even when the module
// refuses it.
TARN_RPC int set_traffic_auto_save(json_t* args, json_t* result);
// "auto_save": true or false.
TARN_RPC int get_traffic_config(json_t* args, json_t* result);
