#pragma once
// Quectel cell information and band tables.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int quectel_get_cells_info(Bus bus, Desc desc, json_t* array);
int quectel_get_band_info(Bus bus, const modem_desc* desc, json_t* obj);
