#pragma once
// Quectel cell information and band tables.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

// The get_cells_info slot: appends the serving cells, then the neighbour cells, to array.
// 0 once the AT port was found, whatever the modem answered; -2 (nothing sent) when it was not.
int quectel_get_cells_info(Bus bus, Desc desc, json_t* array);

// Sets "LTE" and, for an RM520NGL, "NR-SA" and "NR-NSA": arrays of the bands in the band
// table. -1 with nothing set when desc is null or the AT port cannot be found.
int quectel_get_band_info(Bus bus, const modem_desc* desc, json_t* obj);
