#pragma once
// Network facts of kernel interfaces and netifd interfaces. Buffers cut to size-1 where the
// callers' sizes apply (16 for IPv4 texts, 43 for IPv6 texts, 41 for IPv6 DNS servers).
#include <cstdint>
#include <string>
#include <string_view>

// Any out pointer may be null. 0 when the interface exists.
int get_ifstats_by_ifname(std::string_view ifname, std::string* addr, std::string* netmask,
                          uint64_t* rx_bytes, uint64_t* tx_bytes);
int get_gateway_by_ifname(std::string_view ifname, std::string& gateway);
int get_gatewayv6_by_ifname(std::string_view ifname, std::string& gateway);
int get_ipaddrv6_by_ifname(std::string_view ifname, std::string& addr, int* prefix_len, int flags);
// DNS servers of a netifd interface (from "network.interface.<name>" "status").
int get_dns_by_interface(std::string_view interface, std::string& first, std::string& second,
                         size_t size);
