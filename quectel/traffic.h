#pragma once
// Quectel traffic counters and the init slot.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int quectel_init(Bus bus, Desc desc);
int quectel_traffic_count(Bus bus, Desc desc, int64_t& sent, int64_t& received);
int quectel_reset_traffic(Bus bus, Desc desc);
int quectel_set_traffic_auto_save(Bus bus, Desc desc, int enable);
int quectel_get_traffic_config(Bus bus, Desc desc);
