#pragma once
// Names derived from a bus: UCI sections, interfaces, devices; protocol names; ports lists.
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

struct tuci_context;

int bus_to_uci_section(const std::string& bus, std::string& out);   // modem_1_1_2
int bus_to_interface_v4(const std::string& bus, std::string& out);  // modem_1_1_2_4
int bus_to_interface_v6(const std::string& bus, std::string& out);  // modem_1_1_2_6
int bus_to_device(const std::string& bus, std::string& out);        // always 0
int bus_to_ifname(const std::string& bus, std::string& out);        // 0 or -1
// bus_to_ifname over a handle the caller already has open.
int bus_to_ifname(tuci_context* ctx, const std::string& bus, std::string& out);
int proto_to_string(int proto, std::string& out);                   // always 0
int proto_to_device(const std::string& bus, const modem_desc& desc, int proto, std::string& out);
int find_usbnode_by_device(const std::string& bus, const modem_desc& desc,
                           const std::string& device, std::string& out);
int get_modem_ports(const std::string& bus, const modem_desc& desc, json_t* obj);
int get_modem_protos(const std::string& bus, const modem_desc& desc, json_t* obj);
int make_modem_dir(const std::string& bus);
int imsi_to_mcc_mnc(const std::string& imsi, std::string& mcc, std::string& mnc);
