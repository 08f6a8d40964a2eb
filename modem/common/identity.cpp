// Placeholder until this subsystem is built: every operation reports failure.
#include "modem/common/identity.h"

int common_get_modem_name(Bus, Desc, std::string&) { return -1; }
int common_get_modem_imei(Bus, Desc, std::string&) { return -1; }
int common_get_modem_version(Bus, Desc, std::string&) { return -1; }
int common_get_carrier(Bus, Desc, std::string&) { return -1; }
int common_get_sim_status(Bus, Desc) { return -1; }
int common_get_sim_imsi(Bus, Desc, std::string&) { return -1; }
int common_get_sim_mcc_mnc(Bus, Desc, std::string&, std::string&) { return -1; }
int common_get_sim_iccid(Bus, Desc, std::string&) { return -1; }
int common_get_sim_phone_number(Bus, Desc, std::string&) { return -1; }
