// Placeholder until this subsystem is built: every operation reports failure.
#include "modem/common/registration.h"

int common_get_register_status(Bus, Desc) { return -1; }
int common_get_signal(Bus, Desc, json_t*) { return -1; }
int common_get_slot(Bus, Desc) { return -1; }
