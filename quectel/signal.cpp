// Placeholder until this subsystem is built: every operation reports failure.
#include "quectel/signal.h"

int quectel_signal(Bus, Desc, json_t*) { return -1; }
