// Placeholder until this subsystem is built: every operation reports failure.
#include "quectel/settings.h"

int quectel_set_slot(Bus, Desc, const std::string&) { return -1; }
int quectel_set_apn(Bus, Desc, connection_settings) { return -1; }
int quectel_set_auth(Bus, Desc, connection_settings) { return -1; }
int quectel_reboot_modem(Bus, Desc) { return -1; }
int quectel_set_default_band(Bus, Desc, std::string&) { return -1; }
int quectel_get_debug_info(Bus, Desc, json_t*) { return -1; }
int ep06_sms_env_check(Bus, Desc) { return -1; }
