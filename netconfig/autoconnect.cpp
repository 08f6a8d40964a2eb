// Placeholder until this subsystem is built: every operation reports failure.
#include "netconfig/autoconnect.h"

int apn_database_to_json(const std::string&) { return -1; }
int find_apns_by_mccmnc(const std::string&, const std::string&, json_t*) { return -1; }
int common_auto_connect(Bus, Desc, json_t*) { return -1; }
