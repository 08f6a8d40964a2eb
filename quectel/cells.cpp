// Placeholder until this subsystem is built: every operation reports failure.
#include "quectel/cells.h"

int quectel_get_cells_info(Bus, Desc, json_t*) { return -1; }
int quectel_get_band_info(Bus, const modem_desc*, json_t*) { return -1; }
