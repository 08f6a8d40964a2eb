// Network facts: the kernel table and netifd reply parsers, and the queries against a dummy
// interface in a private network namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fd.h"
#include "platform/net.h"
#include "support/netns.h"
#include "support/temp_root.h"

namespace {

// The kernel prints each address of /proc/net/route as one 32-bit word of the host's order
// ("%08X" of the bytes in network order): 10.64.0.1 is 0100400A on a little-endian host and
// 0A400001 on a big-endian one, so the table is made here as this host's kernel would print it.
std::string route_word(const char* address) {
  // Zeroed first, so an address that fails to parse yields the word 00000000 next to the failed
  // expectation, not stray bytes.
  in_addr raw{};
  EXPECT_EQ(inet_pton(AF_INET, address, &raw), 1) << address;
  uint32_t word = 0;
  // The bytes are copied as they lie, with no ntohl, because the kernel prints the stored word the
  // same way; converting here would reverse the digits on a little-endian host.
  std::memcpy(&word, &raw, sizeof word);
  // Eight hex digits and the terminating null.
  char text[9];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(word));
  return text;
}

// Builds one table row in the column order of the header in route_table(). The columns the tests
// don't vary are fixed at 0, and the trailing spaces imitate the kernel's padding, so a parser has
// to cope with blanks before the newline.
std::string route_line(const char* ifname, const char* dest, const char* gateway,
                       const char* flags, const char* metric, const char* mask) {
  return std::string(ifname) + "\t" + route_word(dest) + "\t" + route_word(gateway) + "\t" +
         flags + "\t0\t0\t" + metric + "\t" + route_word(mask) + "\t0\t0\t0" +
         std::string(79, ' ') + "\n";
}

std::string route_table() {
  return "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT" +
         std::string(55, ' ') + "\n" +
         route_line("eth0", "0.0.0.0", "192.168.1.1", "0003", "0", "0.0.0.0") +
         route_line("wwan0", "10.64.0.0", "0.0.0.0", "0001", "0", "255.255.255.0") +
         route_line("wwan0", "10.0.0.0", "10.64.0.2", "0003", "0", "255.0.0.0") +
         route_line("wwan0", "0.0.0.0", "10.64.0.1", "0003", "10", "0.0.0.0") +
         route_line("wwan1", "0.0.0.0", "0.0.0.0", "0001", "0", "0.0.0.0") +
         route_line("wwan2", "10.0.0.0", "10.64.0.3", "0003", "0", "255.0.0.0");
}

TEST(ParseRouteGateway, TakesTheDefaultRouteElseAnyGatewayRoute) {
  struct Case {
    const char* ifname;
    std::optional<std::string> expected;
  } cases[] = {
      {"wwan0", "10.64.0.1"},    // default route wins over the earlier gateway route
      {"eth0", "192.168.1.1"},
      {"wwan1", std::nullopt},   // point-to-point default without a gateway
      {"wwan2", "10.64.0.3"},    // only a network route through a gateway
      {"wwan", std::nullopt},    // names match whole
      {"Iface", std::nullopt},
  };
  const std::string table = route_table();
  for (const Case& c : cases) EXPECT_EQ(parse_route_gateway(table, c.ifname), c.expected) << c.ifname;
  // An empty table has not even a header line to skip, and must give no gateway without reading
  // past the end.
  EXPECT_EQ(parse_route_gateway("", "wwan0"), std::nullopt);
}

// The columns are destination, prefix length, source, source prefix length, next hop, metric,
// reference count, use count, flags and interface, with all numbers in hex: 40 is a /64 and 30 a
// /48. Both on-link routes of wwan0 precede its default route and have a zero next hop. The lo row
// has the default destination, but its flags 00200200 contain neither the up bit nor the gateway
// bit.
constexpr char kIpv6Route[] =
    "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001    wwan0\n"
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001    wwan0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "fe80000000000000000000000000abcd 00000400 00000001 00000000 00450003    wwan0\n"
    "20010db8000100000000000000000000 30 00000000000000000000000000000000 00 "
    "20010db8000000000000000000000001 00000400 00000001 00000000 00000003    wwan1\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n";

TEST(ParseIpv6RouteGateway, TakesTheDefaultRouteElseAnyGatewayRoute) {
  EXPECT_EQ(parse_ipv6_route_gateway(kIpv6Route, "wwan0"), "fe80::abcd");
  // There is no default route for wwan1, so the next hop of its /48 route is taken.
  EXPECT_EQ(parse_ipv6_route_gateway(kIpv6Route, "wwan1"), "2001:db8::1");
  // A row with prefix length 0 is not enough: without a next hop it must not come back as the
  // gateway "::".
  EXPECT_EQ(parse_ipv6_route_gateway(kIpv6Route, "lo"), std::nullopt);
  EXPECT_EQ(parse_ipv6_route_gateway(kIpv6Route, "eth0"), std::nullopt);
}

// The columns are address, interface index, prefix length, scope, flags and name, in hex. Scope 20
// is link-local, 10 is host and 00 is global. The link-local row of wwan0 comes first, so taking
// the first match would fail the test.
constexpr char kIfInet6[] =
    "fe80000000000000d4a1b2fffec3d4e5 03 40 20 80    wwan0\n"
    "20010db8000000000000000000000002 03 40 00 80    wwan0\n"
    "fe800000000000000000000000000001 04 40 20 80    wwan1\n"
    "00000000000000000000000000000001 01 80 10 80       lo\n";

TEST(ParseIfInet6, PrefersTheGlobalAddress) {
  auto wwan0 = parse_if_inet6(kIfInet6, "wwan0");
  ASSERT_TRUE(wwan0);
  EXPECT_EQ(wwan0->addr, "2001:db8::2");
  // The table's 40 is hex, so the length is 64 and not 40.
  EXPECT_EQ(wwan0->prefix_len, 64);
  // With no global address on the interface, the link-local one is returned instead of nothing.
  auto wwan1 = parse_if_inet6(kIfInet6, "wwan1");
  ASSERT_TRUE(wwan1);
  EXPECT_EQ(wwan1->addr, "fe80::1");
  EXPECT_EQ(parse_if_inet6(kIfInet6, "eth0"), std::nullopt);
}

TEST(ParseDnsServers, PicksTheFamilyTheSizeHolds) {
  // netifd's "network.interface.<name>" "status" reply, as the ubus client prints it.
  constexpr char status[] =
      "{\n\t\"up\": true,\n\t\"l3_device\": \"wwan0\",\n"
      "\t\"dns-server\": [\n\t\t\"10.64.64.64\",\n\t\t\"2001:4860:4860::8888\",\n"
      "\t\t\"2001:4860:4860::8844\",\n\t\t\"10.64.64.65\",\n\t\t\"10.64.64.66\"\n\t]\n}\n";
  struct Case {
    const char* json;
    size_t size;
    // The result is 0 whenever "dns-server" is an array, even an empty one, and -1 when it is
    // absent, has another type or the text is not JSON.
    int rc;
    const char* first;
    const char* second;
  } cases[] = {
      {status, 16, 0, "10.64.64.64", "10.64.64.65"},
      {status, 41, 0, "2001:4860:4860::8888", "2001:4860:4860::8844"},
      {status, 10, 0, "10.64.64.", "10.64.64."},
      {status, 12, 0, "10.64.64.64", "10.64.64.65"},
      {"{\"dns-server\": [\"8.8.8.8\"]}", 16, 0, "8.8.8.8", ""},
      {"{\"dns-server\": []}", 16, 0, "", ""},
      {"{\"dns-server\": [1, null, \"x\", \"1.1.1.1\"]}", 16, 0, "1.1.1.1", ""},
      {"{\"up\": false}", 16, -1, "old1", "old2"},
      {"{\"dns-server\": \"8.8.8.8\"}", 16, -1, "old1", "old2"},
      {"not json", 16, -1, "old1", "old2"},
  };
  for (const Case& c : cases) {
    // The old values tell two outcomes apart: on -1 both strings stay as they were, while on 0 a
    // server that was not found is cleared to "".
    std::string first = "old1", second = "old2";
    EXPECT_EQ(parse_dns_servers(c.json, first, second, c.size), c.rc) << c.json;
    EXPECT_EQ(first, c.first) << c.json << " size " << c.size;
    EXPECT_EQ(second, c.second) << c.json << " size " << c.size;
  }
}

TEST(NetworkFacts, RefuseNamesThatAreNotInterfaceNames) {
  std::string addr = "kept";
  EXPECT_EQ(get_ifstats_by_ifname("../../../etc", &addr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(get_ifstats_by_ifname("", &addr, nullptr, nullptr, nullptr), -1);
  // This name has 21 characters; a Linux interface name has at most 15 and a null.
  EXPECT_EQ(get_ifstats_by_ifname("averyveryverylongname", &addr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(get_gateway_by_ifname("a/b", addr), -1);
  EXPECT_EQ(addr, "kept");
}

// The lambdas run in the namespace hand back a single text, so each call becomes a line of return
// code and value, and the test compares them all at once afterwards.
std::string text_of(int rc, const std::string& value) { return std::to_string(rc) + " " + value + "\n"; }

// One UDP datagram of 100 bytes leaves the link as 142 bytes (Ethernet, IPv4, UDP headers).
void send_datagram(const char* to) {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(9);
  inet_pton(AF_INET, to, &dest.sin_addr);
  // The 142 bytes are 100 of payload, 8 of UDP, 20 of IPv4 and 14 of Ethernet header.
  char payload[100] = {};
  // The result is not checked here: a datagram that was not sent shows up as a wrong tx count in
  // the test.
  sendto(sock.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
}

TEST(NetworkFacts, Ipv4FactsOfADummyInterface) {
  tarn_test::TempRoot root;  // the kernel tables must be read unmapped all the same
  auto result = tarn_test::run_in_netns([] {
    // Sent before the counters are read, so that tx has a known value other than zero.
    send_datagram("10.64.0.9");
    std::string addr, netmask, gateway, missing = "untouched";
    // Starting at 99 makes the expected "rx 0" proof that the counter was written.
    uint64_t rx = 99, tx = 99;
    int rc = get_ifstats_by_ifname("wwan0", &addr, &netmask, &rx, &tx);
    std::string out = text_of(rc, addr + " " + netmask + " rx " + std::to_string(rx) + " tx " +
                                      std::to_string(tx));
    // Each output is optional; with none asked for, the call only tells whether the interface
    // exists.
    out += text_of(get_ifstats_by_ifname("wwan0", nullptr, nullptr, nullptr, nullptr), "no outputs");
    out += text_of(get_gateway_by_ifname("wwan0", gateway), gateway);
    out += text_of(get_ifstats_by_ifname("wwan9", &missing, nullptr, nullptr, nullptr), missing);
    // The loopback interface exists but has no gateway, so this fails for another reason than the
    // unknown wwan9 above and must leave the string alone too.
    out += text_of(get_gateway_by_ifname("lo", missing), missing);
    return out;
  });
  // Where the namespace could not be set up the test is skipped, as the output would say nothing
  // about the queries.
  if (!result.ran) GTEST_SKIP() << result.skip_reason;
  EXPECT_EQ(result.output,
            "0 10.64.0.2 255.255.255.0 rx 0 tx 142\n"
            "0 no outputs\n"
            "0 10.64.0.1\n"
            "-1 untouched\n"
            "-1 untouched\n");
}

TEST(NetworkFacts, AnInterfaceWithoutAddressExistsWithEmptyTexts) {
  tarn_test::TempRoot root;
  tarn_test::NetnsInterface bare;
  bare.ipv4.clear();
  bare.gateway4.clear();
  auto result = tarn_test::run_in_netns([] {
    // The seeds separate "cleared" from "not touched": the address and netmask must become empty
    // with result 0, while the failed gateway query must keep its text.
    std::string addr = "x", netmask = "y", gateway = "untouched";
    int rc = get_ifstats_by_ifname("wwan0", &addr, &netmask, nullptr, nullptr);
    return text_of(rc, "[" + addr + "][" + netmask + "]") +
           text_of(get_gateway_by_ifname("wwan0", gateway), gateway);
  }, bare);
  if (!result.ran) GTEST_SKIP() << result.skip_reason;
  EXPECT_EQ(result.output, "0 [][]\n-1 untouched\n");
}

TEST(NetworkFacts, Ipv6FactsOfADummyInterface) {
  tarn_test::TempRoot root;
  tarn_test::NetnsInterface v6;
  v6.ipv6 = "2001:db8:64::2/64";
  v6.gateway6 = "2001:db8:64::1";
  auto result = tarn_test::run_in_netns([] {
    std::string addr, gateway;
    // A length that cannot occur, so the 64 in the expected text must come from the call.
    int prefix_len = -1;
    int rc = get_ipaddrv6_by_ifname("wwan0", addr, &prefix_len, 0);
    std::string out = text_of(rc, addr + "/" + std::to_string(prefix_len));
    out += text_of(get_gatewayv6_by_ifname("wwan0", gateway), gateway);
    std::string missing = "untouched";
    // The prefix length is optional as well, and the address stays untouched on failure.
    out += text_of(get_ipaddrv6_by_ifname("wwan9", missing, nullptr, 0), missing);
    return out;
  }, v6);
  if (!result.ran) GTEST_SKIP() << result.skip_reason;
  EXPECT_EQ(result.output, "0 2001:db8:64::2/64\n0 2001:db8:64::1\n-1 untouched\n");
}

}  // namespace
