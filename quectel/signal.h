#pragma once
// Quectel serving-cell signal.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int quectel_signal(Bus bus, Desc desc, json_t* obj);
