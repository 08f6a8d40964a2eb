#pragma once
// Reachability probes that leave only through one network device (SO_BINDTODEVICE), so a
// second WAN cannot answer for a dead modem link.
#include <chrono>
#include <string>
#include <vector>

enum class ProbeKind { Icmp, Dns };

struct ProbeTarget {
  std::string address;  // IPv4 or IPv6 literal
  ProbeKind kind = ProbeKind::Icmp;
};

// One ICMP echo (answered: an echo reply from the address) or one DNS query for the root's NS
// records (answered: any reply with the query's id), waiting at most timeout. False also when
// the address is not a literal or the device cannot be bound.
bool probe_once(const std::string& ifname, const ProbeTarget& target,
                std::chrono::milliseconds timeout);

// The targets of a round: the configured hosts by ICMP echo; without any, the interface's
// gateway by ICMP echo and its DNS servers by DNS query.
std::vector<ProbeTarget> probe_targets(const std::vector<std::string>& hosts,
                                       const std::string& gateway,
                                       const std::vector<std::string>& dns_servers);

// The DNS query probe_once sends: id, recursion desired, one question ". NS IN".
std::string dns_probe_query(unsigned id);
// The ICMP echo request for the family (IPv4 with its checksum; IPv6's the kernel fills in).
std::string icmp_echo_request(bool ipv6, unsigned id, unsigned sequence);
// 16-bit ones' complement sum of the bytes as big-endian words, complemented.
unsigned internet_checksum(const std::string& bytes);
