// Placeholder until this subsystem is built: every operation reports failure.
#include "sms/spool.h"

int common_get_sms_list(Bus, Desc, json_t*) { return -1; }
int common_set_sms(Bus, Desc, const std::string&, int) { return -1; }
int common_remove_sms(Bus, Desc, int, const std::string&) { return -1; }
int common_send_sms(Bus, Desc, const std::string&, const std::string&, int) { return -1; }
int common_get_newsms_count(Bus, Desc) { return 0; }
