/*
 * Sends one probe packet through one network device and waits for the matching reply. probe_once
 * parses the target's address, fixes a deadline and hands over to icmp_probe or dns_probe; each
 * opens a socket bound to the device, sends a packet with random identifiers and passes
 * await_reply a lambda that decides which datagram counts as the answer. Nothing is kept between
 * probes, so a late reply to an earlier one is told apart only by its identifiers. probe_targets
 * separately decides which addresses are to be probed, and in what order.
 */
#include "watchdog/probe.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/fd.h"
#include "platform/function_ref.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kEchoRequest4 = 8, kEchoReply4 = 0;
constexpr unsigned char kEchoRequest6 = 128, kEchoReply6 = 129;
constexpr int kDnsPort = 53;
constexpr size_t kPayloadSize = 16;

// A parsed destination for either family. parse_address fills it; length is the size of the
// family's own sockaddr, which sendto is given instead of the size of the whole storage.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool ipv6 = false;
};

// Accepts literals only: a host name fails both inet_pton calls and gives false, so a probe never
// depends on a name lookup. The port goes in network byte order and is 0 for ICMP, which has no
// ports.
bool parse_address(const std::string& text, int port, Address& out) {
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    out.length = sizeof *v6;
    out.ipv6 = true;
    return true;
  }
  return false;
}

// Compares addresses and ignores ports. The family check must come first, because the casts below
// read the storage as the family of b.
bool same_host(const sockaddr_storage& a, const Address& b) {
  if (a.ss_family != b.storage.ss_family) return false;
  if (b.ipv6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b.storage).sin6_addr,
                       sizeof(in6_addr)) == 0;
  return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in&>(b.storage).sin_addr.s_addr;
}

// Returns an empty fd on any failure, including a failed bind to the device: an unbound socket
// could get its answer over another link. The name must fit IFNAMSIZ with its terminating NUL, and
// an empty one is refused because SO_BINDTODEVICE takes it as "remove the binding".
UniqueFd bound_socket(int family, int type, int protocol, const std::string& ifname) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
  if (!fd) return fd;
  if (ifname.empty() || ifname.size() >= IFNAMSIZ ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(),
                   static_cast<socklen_t>(ifname.size() + 1)) != 0)
    fd.reset();
  return fd;
}

// Writes big-endian, as network headers need: 0x1234 becomes 12 34. The string must already hold
// both bytes, since nothing is appended.
void put16(std::string& out, size_t at, unsigned value) {
  out[at] = static_cast<char>((value >> 8) & 0xff);
  out[at + 1] = static_cast<char>(value & 0xff);
}

unsigned get16(const unsigned char* p) { return (unsigned{p[0]} << 8) | p[1]; }

unsigned random16() {
  std::random_device device;
  return device() & 0xffff;
}

// Receives until a datagram passes accept or the deadline: true when one did.
bool await_reply(int fd, Clock::time_point deadline,
                 function_ref<bool(const unsigned char*, size_t, const sockaddr_storage&)> accept) {
  unsigned char buf[1500];
  for (;;) {
    // Recomputed on each pass, so unrelated datagrams cannot extend the wait. The cast drops
    // fractions: with less than 1 ms left the count is 0 and the wait ends.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      // The socket is non-blocking, so a datagram the kernel discards after poll reported it gives
      // EAGAIN here instead of blocking past the deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (accept(buf, static_cast<size_t>(n), from)) return true;
  }
}

bool send_to(int fd, const std::string& packet, const Address& to) {
  return ::sendto(fd, packet.data(), packet.size(), 0,
                  reinterpret_cast<const sockaddr*>(&to.storage), to.length) ==
         static_cast<ssize_t>(packet.size());
}

// Tries a raw socket first, which needs privileges, then the kernel's unprivileged ping socket.
// The two deliver replies differently, which is why raw is remembered for the checks in the
// lambda.
bool icmp_probe(const std::string& ifname, const Address& to, Clock::time_point deadline) {
  const int family = to.ipv6 ? AF_INET6 : AF_INET;
  const int protocol = to.ipv6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
  // A raw socket sees every echo reply, so it checks the id; a ping socket gets the kernel's.
  bool raw = true;
  UniqueFd fd = bound_socket(family, SOCK_RAW, protocol, ifname);
  if (!fd) {
    raw = false;
    fd = bound_socket(family, SOCK_DGRAM, protocol, ifname);
  }
  if (!fd) return false;
  const unsigned id = random16(), sequence = random16();
  if (!send_to(fd.get(), icmp_echo_request(to.ipv6, id, sequence), to)) return false;
  const unsigned char reply_type = to.ipv6 ? kEchoReply6 : kEchoReply4;
  return await_reply(fd.get(), deadline, [&](const unsigned char* p, size_t n,
                                              const sockaddr_storage& from) {
    if (!same_host(from, to)) return false;
    if (raw && !to.ipv6) {  // IPv4 raw sockets deliver the IP header too
      if (n < 20) return false;
      // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 *
      // 4 = 20 bytes, and options make it longer. The ICMP message starts after that.
      size_t header = size_t{p[0] & 0x0fu} * 4;
      if (n < header) return false;
      p += header;
      n -= header;
    }
    if (n < 8 || p[0] != reply_type) return false;
    // Bytes 4-5 hold the id and 6-7 the sequence. On a ping socket the kernel replaces the id that
    // was sent with its own, so comparing it would reject good replies; the sequence is compared
    // in both cases.
    return get16(p + 6) == sequence && (!raw || get16(p + 4) == id);
  });
}

bool dns_probe(const std::string& ifname, const Address& to, Clock::time_point deadline) {
  UniqueFd fd = bound_socket(to.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0, ifname);
  if (!fd) return false;
  const unsigned id = random16();
  if (!send_to(fd.get(), dns_probe_query(id), to)) return false;
  return await_reply(fd.get(), deadline, [&](const unsigned char* p, size_t n,
                                              const sockaddr_storage& from) {
    // 12 bytes is a full DNS header, and bit 0x80 of the third byte marks a response. The response
    // code is not looked at: a server that answers with an error has still proved the link works.
    return same_host(from, to) && n >= 12 && get16(p) == id && (p[2] & 0x80);
  });
}

}  // namespace

// An odd last byte counts as the high half of a word padded with zero. Carries above 16 bits are
// added back in until none is left: 0x1fffe folds to 0xfffe + 1 = 0xffff, whose complement is 0.
unsigned internet_checksum(const std::string& bytes) {
  unsigned long sum = 0;
  for (size_t i = 0; i < bytes.size(); i += 2) {
    unsigned high = static_cast<unsigned char>(bytes[i]);
    unsigned low = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    sum += (high << 8) | low;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<unsigned>(~sum & 0xffff);
}

std::string icmp_echo_request(bool ipv6, unsigned id, unsigned sequence) {
  std::string packet(8 + kPayloadSize, '\0');
  packet[0] = static_cast<char>(ipv6 ? kEchoRequest6 : kEchoRequest4);
  put16(packet, 4, id);
  put16(packet, 6, sequence);
  for (size_t i = 0; i < kPayloadSize; ++i) packet[8 + i] = static_cast<char>('a' + i);
  // Must come last: the checksum covers the id, sequence and payload, and its own two bytes must
  // still be zero while it is computed.
  if (!ipv6) put16(packet, 2, internet_checksum(packet));
  return packet;
}

std::string dns_probe_query(unsigned id) {
  std::string query(12, '\0');
  put16(query, 0, id);
  query[2] = 0x01;  // recursion desired
  put16(query, 4, 1);  // one question
  // The root name, type NS (2), class IN (1).
  query.append("\0\0\x02\0\x01", 5);
  return query;
}

bool probe_once(const std::string& ifname, const ProbeTarget& target,
                std::chrono::milliseconds timeout) {
  Address to;
  if (!parse_address(target.address, target.kind == ProbeKind::Dns ? kDnsPort : 0, to))
    return false;
  // One deadline covers socket setup, sending and all receiving. The steady clock keeps it
  // unaffected when the system time is set.
  const Clock::time_point deadline = Clock::now() + timeout;
  return target.kind == ProbeKind::Dns ? dns_probe(ifname, to, deadline)
                                       : icmp_probe(ifname, to, deadline);
}

namespace {

// Made in place: no temporary target is copied into the list.
void add_target(std::vector<ProbeTarget>& targets, const std::string& address, ProbeKind kind) {
  ProbeTarget& target = targets.emplace_back();
  target.address = address;
  target.kind = kind;
}

}  // namespace

std::vector<ProbeTarget> probe_targets(const std::vector<std::string>& hosts,
                                       const std::string& gateway,
                                       const std::vector<std::string>& dns_servers) {
  std::vector<ProbeTarget> targets;
  for (const std::string& host : hosts) add_target(targets, host, ProbeKind::Icmp);
  // Configured hosts replace the automatic targets entirely; the gateway and DNS servers are not a
  // fallback for hosts that stay silent.
  if (!targets.empty()) return targets;
  if (!gateway.empty()) add_target(targets, gateway, ProbeKind::Icmp);
  for (const std::string& server : dns_servers) add_target(targets, server, ProbeKind::Dns);
  return targets;
}
