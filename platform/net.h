#pragma once
// Network facts of kernel interfaces and netifd interfaces. Buffers cut to size-1 where the
// callers' sizes apply (16 for IPv4 texts, 43 for IPv6 texts, 41 for IPv6 DNS servers).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Any out pointer may be null. 0 when the interface exists.
// Outputs are left untouched when a call fails. Interface names with "/" or longer than the
// kernel allows are refused.
int get_ifstats_by_ifname(std::string_view ifname, std::string* addr, std::string* netmask,
                          uint64_t* rx_bytes, uint64_t* tx_bytes);
// The interface's byte counters from /sys/class/net/<ifname>/statistics, without asking the
// kernel whether the interface exists otherwise; -1 (outputs untouched) when either is missing.
int read_interface_counters(std::string_view ifname, uint64_t& rx_bytes, uint64_t& tx_bytes);
// /sys/class/net/<ifname>/ifindex: another number after the interface was re-created; 0 when
// unknown.
uint64_t read_interface_index(std::string_view ifname);
int get_gateway_by_ifname(std::string_view ifname, std::string& gateway);
int get_gatewayv6_by_ifname(std::string_view ifname, std::string& gateway);
// The global address when the interface has one, else its first one (link-local); flags is
// reserved (0).
int get_ipaddrv6_by_ifname(std::string_view ifname, std::string& addr, int* prefix_len, int flags);
// DNS servers of a netifd interface (from "network.interface.<name>" "status"). size picks the
// family: up to 16 the first two IPv4 servers, above it the first two IPv6 servers (a cut
// address would be a wrong one). 0 when netifd answered with a "dns-server" list, even an
// empty one; a missing second server leaves second empty.
int get_dns_by_interface(std::string_view interface, std::string& first, std::string& second,
                         size_t size);

// Pure parsers of the kernel tables and the netifd reply behind the calls above.
// /proc/net/route: the gateway of the interface's default route, else of its first gateway
// route.
std::optional<std::string> parse_route_gateway(std::string_view table, std::string_view ifname);
// /proc/net/ipv6_route, chosen likewise.
std::optional<std::string> parse_ipv6_route_gateway(std::string_view table, std::string_view ifname);
struct Ipv6Address {
  std::string addr;
  int prefix_len = 0;
};
// /proc/net/if_inet6: global scope first.
std::optional<Ipv6Address> parse_if_inet6(std::string_view table, std::string_view ifname);
int parse_dns_servers(std::string_view status_json, std::string& first, std::string& second,
                      size_t size);
