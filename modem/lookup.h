#pragma once
// Buses, lookup of a modem by its bus, device nodes of its ports.
#include <cstdint>
#include <functional>
#include <string>

#include "modem/modem_desc.h"

int get_bus_list(std::string& out);                 // 64-byte list; 0 non-empty, -1 empty
int get_usbnode_from_config(std::string& out);
// -1 for an empty bus, one containing "/", ".", ".." or an unreadable attribute.
int get_modem_id(const std::string& bus, uint32_t& vendor, uint32_t& product);
int get_modem_usb_id(const std::string& bus, uint32_t& vendor, uint32_t& product);
int get_modem_pci_id(const std::string& bus, uint32_t& vendor, uint32_t& product);
const modem_desc* find_modem_by_usbid(const modem_desc* first, const std::string& bus,
                                      uint32_t vendor, uint32_t product);
const modem_desc* find_modem_by_bus(const std::string& bus);
int modem_is_unknow(const modem_desc* desc);
int modem_is_build_in(const std::string& bus);
// Device node of an interface ("/dev/ttyUSB2"), a router path; 0 or -1. Cut to 63 characters.
int find_device_by_port(const std::string& bus, std::string& out, int port);
// dir is a router path.
int find_modem_device(const std::string& dir, std::string& out, const std::string& pattern);

// The walk every all-modem handler and "init" use: each bus of the list in order that has a
// record and is not skipped by the built-in duplicate rule. Returns -1 when the bus list is
// empty, else 0.
int for_each_modem(const std::function<void(const std::string& bus, const modem_desc& desc)>& fn);
