#pragma once
// Quectel model settings, reboot, default bands and debug dumps.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int quectel_set_slot(Bus bus, Desc desc, const std::string& slot);
int quectel_set_apn(Bus bus, Desc desc, connection_settings settings);
int quectel_set_auth(Bus bus, Desc desc, connection_settings settings);
int quectel_reboot_modem(Bus bus, Desc desc);
int quectel_set_default_band(Bus bus, Desc desc, std::string& response);
int quectel_get_debug_info(Bus bus, Desc desc, json_t* array);
int ep06_sms_env_check(Bus bus, Desc desc);
