#pragma once
// Registration, CSQ signal and SIM slot.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int common_get_register_status(Bus bus, Desc desc);
int common_get_signal(Bus bus, Desc desc, json_t* obj);
int common_get_slot(Bus bus, Desc desc);
