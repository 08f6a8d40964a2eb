// Placeholder until this subsystem is built: every operation reports failure.
#include "quectel/traffic.h"

int quectel_init(Bus, Desc) { return -1; }
int quectel_traffic_count(Bus, Desc, int64_t&, int64_t&) { return -1; }
int quectel_reset_traffic(Bus, Desc) { return -1; }
int quectel_set_traffic_auto_save(Bus, Desc, int) { return -1; }
int quectel_get_traffic_config(Bus, Desc) { return -1; }
