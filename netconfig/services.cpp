// Placeholder until this subsystem is built
#include "netconfig/services.h"

int config_to_netdev(const std::string&, connection_settings, std::string&) { return 0; }
int set_modem_led(const std::string&, const modem_desc&, connection_settings) { return -1; }
int set_modem_pivlink(const std::string&, const modem_desc&, connection_settings) { return -1; }
int set_modem_mwan3(const std::string&, const modem_desc&, connection_settings) { return -1; }
int set_modem_ttl(const std::string&, const modem_desc&, connection_settings) { return -1; }
int set_modem_firewall(const std::string&, const modem_desc&, connection_settings) { return -1; }
