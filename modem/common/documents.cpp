// Placeholder until this subsystem is built: every operation reports failure.
#include "modem/common/documents.h"

int common_get_debug_info(Bus, Desc, json_t*) { return -1; }
