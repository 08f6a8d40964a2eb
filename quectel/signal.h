#pragma once
// Quectel serving-cell signal.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

// The get_signal slot: one "AT+QENG=\"servingcell\"" (plus "AT+QCAINFO" on models with the CA
// bit once LTE is seen) sets "signal" into obj: measurements, "network_type", "strength" and
// "mode". 0 when a line was taken; -1 otherwise ("signal" is {"mode": -1}), and -1 with obj
// untouched when the AT port cannot be found.
int quectel_signal(Bus bus, Desc desc, json_t* obj);
