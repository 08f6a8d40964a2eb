#include "platform/net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "platform/fd.h"
#include "platform/function_ref.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/ubus.h"

namespace {

constexpr size_t kIpv4Text = 16;
constexpr size_t kIpv6Text = 43;
// Big enough for the route tables of a router; the files are read whole.
constexpr size_t kTableLimit = 1 << 20;

bool valid_ifname(std::string_view name) { return is_file_name(name) && name.size() < IFNAMSIZ; }

// The blank-separated fields of a table line; the tables need at most the first ten, so a
// fixed array holds them and no line allocates.
struct Fields {
  static constexpr size_t kMax = 10;
  std::string_view field[kMax];
  size_t count = 0;

  size_t size() const { return count; }
  std::string_view operator[](size_t i) const { return field[i]; }
};

Fields fields_of(std::string_view line) {
  Fields fields;
  size_t i = 0;
  while (i < line.size() && fields.count < Fields::kMax) {
    size_t start = line.find_first_not_of(" \t", i);
    if (start == std::string_view::npos) break;
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    fields.field[fields.count++] = line.substr(start, end - start);
    i = end;
  }
  return fields;
}

// Calls visit with the fields of each line until it returns true.
void for_each_line(std::string_view table, function_ref<bool(const Fields&)> visit) {
  while (!table.empty()) {
    size_t eol = table.find('\n');
    std::string_view line = table.substr(0, eol);
    table.remove_prefix(eol == std::string_view::npos ? table.size() : eol + 1);
    if (visit(fields_of(line))) return;
  }
}

// A route table rule: false for a line that names no usable gateway of the interface, else
// the gateway's text and whether the line is the default route.
using GatewayRule = function_ref<bool(const Fields&, std::string& gateway, bool& is_default)>;

// The gateway of the first default route, else of the first usable route.
std::optional<std::string> pick_gateway(std::string_view table, GatewayRule rule) {
  std::optional<std::string> found, fallback;
  for_each_line(table, [&](const Fields& f) {
    std::string gateway;
    bool is_default = false;
    if (!rule(f, gateway, is_default)) return false;
    if (is_default) {
      found = std::move(gateway);
      return true;
    }
    if (!fallback) fallback = std::move(gateway);
    return false;
  });
  return found ? found : fallback;
}

bool parse_hex_u32(std::string_view text, uint32_t& value) {
  if (text.empty() || text.size() > 8) return false;
  uint32_t v = 0;
  for (char c : text) {
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return false;
    v = v << 4 | static_cast<uint32_t>(digit);
  }
  value = v;
  return true;
}

// 32 hex digits, network byte order, as the kernel prints IPv6 addresses in /proc/net.
bool parse_hex_in6(std::string_view text, in6_addr& addr) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    uint32_t byte;
    if (!parse_hex_u32(text.substr(2 * i, 2), byte)) return false;
    addr.s6_addr[i] = static_cast<uint8_t>(byte);
  }
  return true;
}

std::string ipv4_text(in_addr addr) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return text;
}

std::string ipv6_text(const in6_addr& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(AF_INET6, &addr, text, sizeof text);
  return text;
}

bool is_zero(const in6_addr& addr) {
  static const in6_addr zero{};
  return std::memcmp(&addr, &zero, sizeof zero) == 0;
}

using GatewayParser = std::optional<std::string> (*)(std::string_view table, std::string_view ifname);

// The interface's gateway from the kernel table at path, cut to a buffer of size.
int table_gateway(const char* path, GatewayParser parse, std::string_view ifname, size_t size,
                  std::string& gateway) {
  std::string table;
  if (!valid_ifname(ifname) || read_file(path, table, kTableLimit) < 0) return -1;
  std::optional<std::string> found = parse(table, ifname);
  if (!found) return -1;
  gateway = cut_to_buffer(std::move(*found), size);
  return 0;
}

// A number in /sys/class/net/<ifname>/<file>.
bool read_interface_number(std::string_view ifname, const char* file, uint64_t& value) {
  std::string path = "/sys/class/net/";
  path.append(ifname).append("/").append(file);
  std::string text;
  if (read_file_oneline(path, text, 32) != 0 || text.empty()) return false;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return true;
}

// ioctl(SIOCGIFADDR/SIOCGIFNETMASK) into out, cut to an IPv4 text buffer; empty when the
// interface has no IPv4 address. Nothing when out is null.
void ipv4_of(int sock, std::string_view ifname, unsigned long request, std::string* out) {
  if (!out) return;
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  req.ifr_addr.sa_family = AF_INET;
  out->clear();
  if (ioctl(sock, request, &req) != 0) return;
  sockaddr_in sin;
  std::memcpy(&sin, &req.ifr_addr, sizeof sin);
  *out = cut_to_buffer(ipv4_text(sin.sin_addr), kIpv4Text);
}

bool interface_exists(int sock, std::string_view ifname) {
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  return ioctl(sock, SIOCGIFINDEX, &req) == 0;
}

bool is_ipv4(const char* text) {
  in_addr a;
  return inet_pton(AF_INET, text, &a) == 1;
}

bool is_ipv6(const char* text) {
  in6_addr a;
  return inet_pton(AF_INET6, text, &a) == 1;
}

}  // namespace

// Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT; addresses are the raw
// network-order words printed as %08X, so they go back into s_addr as read.
std::optional<std::string> parse_route_gateway(std::string_view table, std::string_view ifname) {
  return pick_gateway(table, [&](const Fields& f, std::string& text, bool& is_default) {
    uint32_t dest, gateway, flags, mask;
    if (f.size() < 8 || f[0] != ifname || !parse_hex_u32(f[1], dest) ||
        !parse_hex_u32(f[2], gateway) || !parse_hex_u32(f[3], flags) || !parse_hex_u32(f[7], mask))
      return false;
    if (!(flags & RTF_UP) || !(flags & RTF_GATEWAY) || gateway == 0) return false;
    text = ipv4_text(in_addr{gateway});
    is_default = dest == 0 && mask == 0;
    return true;
  });
}

// dest dest_len src src_len nexthop metric refcnt use flags device
std::optional<std::string> parse_ipv6_route_gateway(std::string_view table, std::string_view ifname) {
  return pick_gateway(table, [&](const Fields& f, std::string& text, bool& is_default) {
    in6_addr dest, nexthop;
    uint32_t dest_len, flags;
    if (f.size() < 10 || f[9] != ifname || !parse_hex_in6(f[0], dest) ||
        !parse_hex_u32(f[1], dest_len) || !parse_hex_in6(f[4], nexthop) ||
        !parse_hex_u32(f[8], flags))
      return false;
    if (!(flags & RTF_UP) || is_zero(nexthop)) return false;
    text = ipv6_text(nexthop);
    is_default = dest_len == 0 && is_zero(dest);
    return true;
  });
}

// address ifindex prefix_len scope flags device; scope 0x00 global, 0x20 link, 0x10 host.
std::optional<Ipv6Address> parse_if_inet6(std::string_view table, std::string_view ifname) {
  std::optional<Ipv6Address> first, global;
  for_each_line(table, [&](const Fields& f) {
    in6_addr addr;
    uint32_t prefix_len, scope;
    if (f.size() < 6 || f[5] != ifname || !parse_hex_in6(f[0], addr) ||
        !parse_hex_u32(f[2], prefix_len) || !parse_hex_u32(f[3], scope))
      return false;
    Ipv6Address entry{ipv6_text(addr), static_cast<int>(prefix_len)};
    if ((scope & 0xf0) == 0) {
      global = std::move(entry);
      return true;
    }
    if (!first) first = std::move(entry);
    return false;
  });
  return global ? global : first;
}

int parse_dns_servers(std::string_view status_json, std::string& first, std::string& second,
                      size_t size) {
  JsonPtr status(json_loadb(status_json.data(), status_json.size(), 0, nullptr));
  json_t* servers = status ? json_object_get(status.get(), "dns-server") : nullptr;
  if (!json_is_array(servers) || size == 0) return -1;
  bool want_v4 = size <= kIpv4Text;
  std::string* picked[] = {&first, &second};
  size_t count = 0;
  size_t i;
  json_t* server;
  json_array_foreach(servers, i, server) {
    const char* text = json_string_value(server);
    if (!text || !(want_v4 ? is_ipv4(text) : is_ipv6(text))) continue;
    picked[count++]->assign(text, std::min(std::strlen(text), size - 1));
    if (count == 2) break;
  }
  for (; count < 2; ++count) picked[count]->clear();
  return 0;
}

int get_ifstats_by_ifname(std::string_view ifname, std::string* addr, std::string* netmask,
                          uint64_t* rx_bytes, uint64_t* tx_bytes) {
  if (!valid_ifname(ifname)) return -1;
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock || !interface_exists(sock.get(), ifname)) return -1;
  ipv4_of(sock.get(), ifname, SIOCGIFADDR, addr);
  ipv4_of(sock.get(), ifname, SIOCGIFNETMASK, netmask);
  if (rx_bytes) read_interface_number(ifname, "statistics/rx_bytes", *rx_bytes);
  if (tx_bytes) read_interface_number(ifname, "statistics/tx_bytes", *tx_bytes);
  return 0;
}

int read_interface_counters(std::string_view ifname, uint64_t& rx_bytes, uint64_t& tx_bytes) {
  uint64_t rx = 0, tx = 0;
  if (!valid_ifname(ifname) || !read_interface_number(ifname, "statistics/rx_bytes", rx) ||
      !read_interface_number(ifname, "statistics/tx_bytes", tx))
    return -1;
  rx_bytes = rx;
  tx_bytes = tx;
  return 0;
}

uint64_t read_interface_index(std::string_view ifname) {
  uint64_t index = 0;
  return valid_ifname(ifname) && read_interface_number(ifname, "ifindex", index) ? index : 0;
}

int get_gateway_by_ifname(std::string_view ifname, std::string& gateway) {
  return table_gateway("/proc/net/route", parse_route_gateway, ifname, kIpv4Text, gateway);
}

int get_gatewayv6_by_ifname(std::string_view ifname, std::string& gateway) {
  return table_gateway("/proc/net/ipv6_route", parse_ipv6_route_gateway, ifname, kIpv6Text,
                       gateway);
}

int get_ipaddrv6_by_ifname(std::string_view ifname, std::string& addr, int* prefix_len, int) {
  std::string table;
  if (!valid_ifname(ifname) || read_file("/proc/net/if_inet6", table, kTableLimit) < 0) return -1;
  std::optional<Ipv6Address> found = parse_if_inet6(table, ifname);
  if (!found) return -1;
  addr = cut_to_buffer(std::move(found->addr), kIpv6Text);
  if (prefix_len) *prefix_len = found->prefix_len;
  return 0;
}

int get_dns_by_interface(std::string_view interface, std::string& first, std::string& second,
                         size_t size) {
  std::optional<std::string> reply;
  std::string object = "network.interface.";
  object.append(interface);
  if (tarn_ubus_call(object, "status", 1000, reply) != 0) return -1;
  return parse_dns_servers(*reply, first, second, size);
}
