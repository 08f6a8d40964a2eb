#pragma once
// Identity and SIM queries with the identity cache.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int common_get_modem_name(Bus bus, Desc desc, std::string& out);
int common_get_modem_imei(Bus bus, Desc desc, std::string& out);
int common_get_modem_version(Bus bus, Desc desc, std::string& out);
int common_get_carrier(Bus bus, Desc desc, std::string& out);
int common_get_sim_status(Bus bus, Desc desc);
int common_get_sim_imsi(Bus bus, Desc desc, std::string& out);
int common_get_sim_mcc_mnc(Bus bus, Desc desc, std::string& mcc, std::string& mnc);
int common_get_sim_iccid(Bus bus, Desc desc, std::string& out);
int common_get_sim_phone_number(Bus bus, Desc desc, std::string& out);
