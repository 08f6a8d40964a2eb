#pragma once
// Modem info and status documents.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int common_get_debug_info(Bus bus, Desc desc, json_t* array);
