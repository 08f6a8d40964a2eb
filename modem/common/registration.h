#pragma once
// Registration, CSQ signal and SIM slot. Nothing here is cached.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

// 0 when "AT+CREG?", "AT+CEREG?" or "AT+C5GREG?" reports home or roaming, or
// "AT^NDISSTATQRY?" reports a connection; five passes 100 ms apart, then -1. -1 without an AT
// device.
int common_get_register_status(Bus bus, Desc desc);
// Sets "signal" {"rssi": -<CSQ index>} into obj, replacing any there; 0, or -1 with obj
// untouched.
int common_get_signal(Bus bus, Desc desc, json_t* obj);
// The SIM slot of "AT+QUIMSLOT?" (1 or 2); 0 when the reply has no OK or no slot, -1 without an
// AT device, -2 when the exchange fails.
int common_get_slot(Bus bus, Desc desc);
