// Placeholder until this subsystem is built
#include "netconfig/interface.h"

int set_modem_config(const std::string&, const modem_desc&, connection_settings) { return -1; }
int set_modem_dual_sim(const std::string&, const modem_desc&, connection_settings, int) {
  return -1;
}
int get_sim_config(const std::string&, const std::string&, json_t*) { return -1; }
std::string current_sim_path(const std::string& sec4) {
  return "/var/run/dual_sim/" + sec4 + "/current_sim";
}
