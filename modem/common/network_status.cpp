// The network object of the status document and the connection state of a modem's interface.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <forward_list>
#include <optional>

#include "modem/common/documents.h"
#include "modem/names.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/pause.h"
#include "platform/text.h"
#include "platform/ubus.h"
#include "platform/uci.h"

namespace {

constexpr int kNetifdTimeout = 1000;
constexpr size_t kIpv4Text = 16;
constexpr size_t kIpv6DnsText = 41;
constexpr size_t kIpv6Formatted = 64;
constexpr size_t kProtoSize = 16;
constexpr size_t kFlagSize = 16;
constexpr size_t kSectionSize = 64;
constexpr auto kPollPause = std::chrono::seconds(3);
constexpr char kSwitchLock[] = "/var/run/switch-sim.lock";

// The result code and the reply are separate: callers here test the optional as well as, or
// instead of, the code.
int netifd_status_call(const std::string& interface, std::optional<std::string>& reply) {
  return tarn_ubus_call(joined({"network.interface.", interface}), "status", kNetifdTimeout,
                        reply);
}

// netifd's status replies for one document: the addresses and the DNS servers often ask the
// same interface, and each question starts a ubus client.
class NetifdReplies {
 public:
  // Looks the interface up among the replies already fetched and asks netifd on a miss. A failed
  // call is remembered too, as an empty optional, so an interface that does not answer costs one
  // ubus call per document and not one per question. The returned reference lives as long as this
  // object.
  const std::optional<std::string>& status(const std::string& interface) {
    for (const Reply& known : replies_)
      if (known.interface == interface) return known.text;
    // The entry is added before the call fills it, and a forward_list does not move its nodes, so
    // references handed out earlier stay valid while new interfaces are added. A vector would
    // break that when it grows.
    Reply& reply = replies_.emplace_front();
    reply.interface = interface;
    netifd_status_call(interface, reply.text);
    return reply.text;
  }

  // get_dns_by_interface over the remembered reply.
  int dns(const std::string& interface, std::string& first, std::string& second, size_t size) {
    const std::optional<std::string>& reply = status(interface);
    if (!reply) return -1;
    return parse_dns_servers(*reply, first, second, size);
  }

 private:
  // A handful of interfaces at most: a list keeps each reply in place for its callers.
  struct Reply {
    std::string interface;
    std::optional<std::string> text;
  };
  std::forward_list<Reply> replies_;
};

// The first element's string member of an array member: "ipv4-address"[0]."address".
bool first_member(json_t* reply, const char* array, const char* key, std::string& out) {
  // Jansson's getters give null for a null or wrongly typed argument, so a missing array, an empty
  // one or a non-string member all end in the one test below.
  const char* value = json_string_value(json_object_get(json_array_get(json_object_get(reply, array), 0), key));
  if (!value) return false;
  out.assign(value, std::min(std::strlen(value), kIpv4Text - 1));
  return true;
}

// Merges two sources: the interface itself gives the address and netmask, then netifd's reply
// overrides the address and supplies the gateway from its first route. The netmask is not taken
// from netifd. Without a parsable netifd reply the result is -1, even if ip and netmask were
// already filled; otherwise it is the code of the interface query.
int ifstats(const std::string& section, const std::string& ifname, std::string& ip,
            std::string& netmask, std::string& gateway, NetifdReplies& netifd) {
  int rc = get_ifstats_by_ifname(ifname, &ip, &netmask, nullptr, nullptr);
  // The "_4" interface of the section is asked first and the bare section second. A pointer is
  // kept instead of a copy; it survives the second status call because the list keeps its nodes in
  // place.
  const std::optional<std::string>* reply = &netifd.status(joined({section, "_4"}));
  if (!*reply) reply = &netifd.status(section);
  JsonPtr status(*reply ? json_loads((*reply)->c_str(), 0, nullptr) : nullptr);
  if (!status) return -1;
  first_member(status.get(), "ipv4-address", "address", ip);
  first_member(status.get(), "route", "nexthop", gateway);
  return rc;
}

// Returns a new reference that the caller must hand on or release. Empty servers are skipped, so
// two empty strings give an empty array, not null.
json_t* dns_array(const std::string& first, const std::string& second) {
  json_t* array = json_array();
  for (const std::string* server : {&first, &second})
    if (!server->empty()) json_array_append_new(array, json_string(server->c_str()));
  return array;
}

// Prefers the record's own traffic counter and falls back to the interface counters. If those
// cannot be read, both keys are left out; with the record's counter both are written regardless,
// starting from 0.
void add_traffic(Bus bus, Desc desc, const std::string& ifname, json_t* network) {
  json_int_t tx = 0, rx = 0;
  if (desc.traffic_count) {
    int64_t sent = 0, received = 0;
    desc.traffic_count(bus, desc, sent, received);
    tx = sent;
    rx = received;
  } else {
    uint64_t received = 0, sent = 0;
    // The out parameters run received, then sent, the reverse of the traffic_count slot above.
    // Swapping them would exchange rx and tx without any compile error.
    if (get_ifstats_by_ifname(ifname, nullptr, nullptr, &received, &sent) != 0) return;
    tx = static_cast<json_int_t>(sent);
    rx = static_cast<json_int_t>(received);
  }
  json_object_set_new(network, "tx", json_integer(tx));
  json_object_set_new(network, "rx", json_integer(rx));
}

// Address, gateway and DNS are looked up independently, and a failed lookup just leaves its key
// out, so the object may be empty. The address is written with its prefix, as in 2001:db8::1/64.
// The caller takes over the reference.
json_t* ipv6_object(Bus bus, const std::string& ifname, NetifdReplies& netifd) {
  json_t* ipv6 = json_object();
  std::string addr, gateway, first, second;
  int prefix = 0;
  if (get_ipaddrv6_by_ifname(ifname, addr, &prefix, 0) == 0) {
    addr += '/';
    addr += decimal_text(static_cast<unsigned>(prefix));
    cut_in_place(addr, kIpv6Formatted);
    set_json_string(ipv6, "ip", addr);
  }
  if (get_gatewayv6_by_ifname(ifname, gateway) == 0) set_json_string(ipv6, "gateway", gateway);
  std::string v6;
  bus_to_interface_v6(bus, v6);
  if (netifd.dns(v6, first, second, kIpv6DnsText) == 0)
    json_object_set_new(ipv6, "dns", dns_array(first, second));
  return ipv6;
}

// Exactly "1" enables IPv6; a missing option, another spelling such as "true", or a failed
// tuci_init counts as off.
bool ipv6_enabled() {
  TuciHandle ctx = tuci_init();
  std::string enabled;
  return ctx && tuci_get(ctx.get(), "tarnipv6.globals.enabled", enabled, kFlagSize) == 0 &&
         enabled == "1";
}

// Steps after the addresses were read: the network "status", 0 connected or 1.
int add_addresses(Bus bus, const std::string& section, const std::string& ifname,
                  const std::string& ip, const std::string& netmask, std::string& gateway,
                  NetifdReplies& netifd, json_t* network) {
  // netifd may report no route, so the gateway is then looked up on the interface. This has to
  // come before the completeness test below, which refuses an empty gateway.
  if (gateway.empty()) get_gateway_by_ifname(ifname, gateway);
  std::string first, second;
  // If the section itself has no usable DNS reply, the bus's IPv4 interface is tried. A second
  // failure is tolerated: the servers stay out of the array and the status does not depend on
  // them.
  if (netifd.dns(section, first, second, kIpv4Text) != 0) {
    tarn_log_level(6);
    std::string v4;
    bus_to_interface_v4(bus, v4);
    netifd.dns(v4, first, second, kIpv4Text);
  }
  if (ip.empty() || netmask.empty() || gateway.empty()) return 1;

  json_t* ipv4 = json_object();
  set_json_string(ipv4, "ip", ip);
  set_json_string(ipv4, "gateway", gateway);
  set_json_string(ipv4, "netmask", netmask);
  json_object_set_new(ipv4, "dns", dns_array(first, second));
  json_object_set_new(network, "ipv4", ipv4);
  // While the lock file exists the modem is reported as not connected, although the IPv4 object
  // has already been added; the IPv6 part is skipped.
  if (path_exists(kSwitchLock)) return 1;
  if (ipv6_enabled()) json_object_set_new(network, "ipv6", ipv6_object(bus, ifname, netifd));
  return 0;
}

// Traffic and addresses of the modem's interface ifname into network; its "status", 0
// connected or 1.
int connection_status(Bus bus, Desc desc, const std::string& section, const std::string& ifname,
                      json_t* network) {
  // Traffic goes in before any address test, so tx and rx can appear in the document of a modem
  // that is not connected.
  add_traffic(bus, desc, ifname, network);
  std::string ip, netmask, gateway;
  NetifdReplies netifd;
  if (ifstats(section, ifname, ip, netmask, gateway, netifd) != 0) return 1;
  return add_addresses(bus, section, ifname, ip, netmask, gateway, netifd, network);
}

// 1 when the modem's network section exists and is not disabled, else 0.
int enable_status(tuci_context* ctx, const std::string& section) {
  std::string type, disabled;
  // With no option name the lookup yields the section's type, and an empty type means that there
  // is no such section. A missing "disabled" option leaves the string empty, which counts as
  // enabled.
  tuci_get_name(ctx, "network", section, nullptr, type, kSectionSize);
  if (type.empty()) return 0;
  tuci_get_name(ctx, "network", section, "disabled", disabled, kFlagSize);
  return disabled == "1" ? 0 : 1;
}

}  // namespace

int get_enable_status(Bus bus, Desc, json_t*) {
  std::string section;
  bus_to_uci_section(bus, section);
  TuciHandle ctx = tuci_init();
  return ctx ? enable_status(ctx.get(), section) : 0;
}

// Uses a reply memory of its own for this one call, so successive calls see fresh netifd data.
int get_ifstats(Bus bus, const std::string& ifname, std::string& ip, std::string& netmask,
                std::string& gateway) {
  std::string section;
  bus_to_uci_section(bus, section);
  NetifdReplies netifd;
  return ifstats(section, ifname, ip, netmask, gateway, netifd);
}

// The enable test and the interface name read the network package through one handle.
int get_modem_network_status(Bus bus, Desc desc, json_t* obj) {
  std::string section;
  bus_to_uci_section(bus, section);
  TuciHandle ctx = tuci_init();
  // A disabled or absent section is not an error: 0 is returned and obj gets no "network" key.
  if (!ctx || enable_status(ctx.get(), section) == 0) return 0;
  JsonPtr network(json_object());
  std::string ifname;
  // When no interface name is found, the document still gets a network object holding just status
  // 1, and the caller gets -1.
  int rc = bus_to_ifname(ctx.get(), bus, ifname) == 0 ? 0 : -1;
  int status = rc == 0 ? connection_status(bus, desc, section, ifname, network.get()) : 1;
  json_object_set_new(network.get(), "status", json_integer(status));
  // json_object_set_new takes over the reference, hence release(): keeping it in network as well
  // would free the object twice.
  json_object_set_new(obj, "network", network.release());
  return rc;
}

// For the protocols qmi and qcm the IPv4 state is read from the section's "_4" interface, for
// others from the section itself. If the configuration cannot be opened, proto stays empty and the
// plain section name is returned.
std::string netifd_interface_of(const std::string& bus) {
  std::string section, proto;
  bus_to_uci_section(bus, section);
  if (TuciHandle ctx = tuci_init())
    tuci_get_name(ctx.get(), "network", section, "proto", proto, kProtoSize);
  if (proto == "qmi" || proto == "qcm") section += "_4";
  return section;
}

// Null stands for every failure alike: the call failed, no reply came, the text did not parse, or
// it is not an object.
JsonPtr netifd_interface_status(const std::string& bus) {
  std::optional<std::string> reply;
  if (netifd_status_call(netifd_interface_of(bus), reply) != 0 || !reply)
    return nullptr;
  JsonPtr status(json_loads(reply->c_str(), 0, nullptr));
  return json_is_object(status.get()) ? std::move(status) : nullptr;
}

// 0 means up. A null status passes through the Jansson getters and ends as 1, so "no answer" and
// "down" look the same to the caller.
int get_connect_status(Bus bus, Desc) {
  JsonPtr status = netifd_interface_status(bus);
  return json_is_true(json_object_get(status.get(), "up")) ? 0 : 1;
}

// Pauses before each test, then tests once more without a pause. A count of 3 therefore means up
// to four tests and 9 seconds of pauses; a count of 0 tests once at once.
int connect_status_poll(Bus bus, Desc desc, int count) {
  for (int i = 0; i < count; ++i) {
    pause_for(kPollPause);
    if (get_connect_status(bus, desc) == 0) return 0;
  }
  return get_connect_status(bus, desc);
}
