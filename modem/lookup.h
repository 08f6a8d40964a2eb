#pragma once
// Buses, lookup of a modem by its bus, device nodes of its ports.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "modem/modem_desc.h"
#include "platform/function_ref.h"

// A bus names an entry of the usbnode and PCI trees: not empty, no "/", not "." or "..".
bool bus_is_name(std::string_view bus);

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
// The record is a PCIe model (bus_type "PCIE").
bool modem_is_pcie(const modem_desc& desc);
int modem_is_build_in(const std::string& bus);
// Device node of an interface ("/dev/ttyUSB2"), a router path; 0 or -1. A USB interface is
// searched under /tmp/usbnode/<bus>/node/<bus>:1.<port>; without one the bus is taken as a PCI
// address and its sysfs directory is searched ("mhi_DUN" also matches for port 2, "mhi_QMI"
// for port 3).
int find_device_by_port(const std::string& bus, std::string& out, int port);
// find_device_by_port for the record's AT port.
int find_at_device(const std::string& bus, const modem_desc& desc, std::string& out);
// Depth-first search of the tree at dir (a router path), in listing order, through directories
// and regular files only (links are not followed): the first entry named like a ttyUSB, ttyACM
// or cdc-wdm node, or containing a non-empty pattern, gives "/dev/<name>" in out. 0 or -1; -1
// also when that path would not fit the callers' 64-byte buffer.
int find_modem_device(const std::string& dir, std::string& out, std::string_view pattern);

// The walk every all-modem handler and "init" use: each bus of the list in order that has a
// record and is not skipped by the built-in duplicate rule. Returns -1 when the bus list is
// empty, else 0.
int for_each_modem(function_ref<void(const std::string& bus, const modem_desc& desc)> fn);
