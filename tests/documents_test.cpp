// The information and status documents against the simulated modules, with netifd's replies
// from the fake ubus and the addresses of a private network namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "modem/common/documents.h"
#include "modem/modem_table.h"
#include "platform/json.h"
#include "platform/uci.h"
#include "sms/gateway.h"
#include "support/netns.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Ec25Sandbox;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;

// Tests that name the network section, the netifd objects or the dual_sim directory spell this
// port as modem_1_1_2, with the dash and the dot turned into underscores. A change here must be
// carried into those literals.
const std::string kBus = "1-1.2";

// Expected fragments are compared as text with dump(), which sorts keys, so the keys here must
// stay in alphabetical order with the same spacing.
const std::string kSignal =
    "{\"mode\": 4, \"network_type\": \"LTE\", \"rsrp\": -94, \"rsrq\": -9, \"rssi\": -65, "
    "\"sinr\": 14, \"strength\": 4}";
// This has no braces, so it can be spliced into a larger object. The carrier must stay first: one
// SimObject row cuts the string at "iccid" to put custom_apns between the two, where sorting
// places it.
const std::string kIdentity =
    "\"carrier\": \"Telekom.de\", \"iccid\": \"89490200001234567890\", \"mcc\": \"262\", "
    "\"mnc\": \"011\", \"phone_number\": \"4915112345678\"";
const std::string kRegisteredSim =
    "{" + kIdentity + ", \"signal\": " + kSignal + ", \"status\": 0}";
// The counters are two strings because "status" sorts between "rx" and "tx" in the network object
// and has to be inserted there.
const std::string kCounters = "\"rx\": 20971520";  // the EC25 profile's AT+QGDCNT? answer
const std::string kTx = "\"tx\": 1048576";

// Sorting makes the text independent of insertion order. A null value, such as a member that was
// not found, cannot be encoded and gives an empty string, so the comparison fails with a readable
// difference.
std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_SORT_KEYS | JSON_ENCODE_ANY));
  return text ? text.get() : "";
}

// The host prints keys in insertion order; tests compare the sorted form.
std::string sorted(const std::string& text) {
  // Text that does not parse comes back inside a marker, so a failed comparison shows the raw
  // output instead of an empty string.
  JsonPtr value(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
  return value ? dump(value.get()) : "<not JSON: " + text + ">";
}

// Runs a builder on a fresh object and returns the sorted text. The builder's return value is
// dropped, so a test that needs it must capture it inside the lambda, as the network section test
// does with rc.
template <typename Build>
std::string built(Build build) {
  JsonPtr obj(json_object());
  build(obj.get());
  return dump(obj.get());
}

using Handler = int (*)(json_t*, json_t*);
// Calls the handler in this process. Each handler has to return 0 even when it fails, because the
// failure is reported as err_code inside the document, which is what callers compare.
std::string handler_result(Handler handler, const std::string& args = "{}") {
  JsonPtr in(json_loads(args.c_str(), 0, nullptr));
  JsonPtr out(json_object());
  EXPECT_EQ(handler(in.get(), out.get()), 0);
  return dump(out.get());
}

// Goes through the tarn_modem_rpc command instead of the function itself, so the exit status, the
// printed text and the trailing newline are tested too.
RunResult call(const Sandbox& box, const std::string& method, const std::string& args = "") {
  return box.run({"tarn_modem_rpc", "call", method}, args);
}

// The whole command has to match; a command that merely begins with the given text does not count.
bool sent(const tarn_sim::SimModem& sim, const std::string& command) {
  auto commands = sim.received_commands();
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// The commit takes the package name alone, so "custom_apn.myset.apns" is cut at its first dot to
// "custom_apn". The ASSERT macros leave only this helper: after a failure the calling test records
// it and carries on.
void uci_set(const std::string& path, const std::string& value) {
  TuciHandle ctx = tuci_init();
  ASSERT_TRUE(ctx);
  ASSERT_EQ(tuci_set(ctx.get(), path, value), 0) << path;
  ASSERT_EQ(tuci_commit(ctx.get(), path.substr(0, path.find('.'))), 0);
}

// The present contents are read and written back with the section appended, so the sandbox's own
// network configuration survives. The options must be complete lines, each with its newline.
void add_network_section(Sandbox& box, const std::string& options) {
  box.write("/etc/config/network",
            box.read("/etc/config/network") + "\nconfig interface 'modem_1_1_2'\n" + options);
}

constexpr char kQmiSection[] = "\toption proto 'qmi'\n\toption device '/dev/cdc-wdm0'\n";

// Both queries are overridden so that neither reports a registration. The second number is the
// registration state, and 2 means not registered but searching.
void not_registered(tarn_sim::SimModem& sim) {
  sim.set_reply("AT+CREG?", "\r\n+CREG: 0,2\r\n\r\nOK\r\n");
  sim.set_reply("AT+CEREG?", "\r\n+CEREG: 0,2\r\n\r\nOK\r\n");
}

// At most six digits are taken: 262011234567890 gives 262011. An echoed command before the digits
// is skipped, a shorter run such as 2620 is returned as it is, and no digits give an empty string.
TEST(DocumentParsers, CimiDigitsAndPlainNames) {
  const struct {
    const char* label;
    const char* reply;
    const char* digits;
  } cimi[] = {
      {"EC25", "\r\n262011234567890\r\n\r\nOK\r\n", "262011"},
      {"E3276 with echo", "AT+CIMI\r\r\n460001234567890\r\n\r\nOK\r\n", "460001"},
      {"short run", "\r\n2620\r\n\r\nOK\r\n", "2620"},
      {"no digits", "\r\nOK\r\n", ""},
  };
  for (const auto& c : cimi) EXPECT_EQ(parse_cimi_mccmnc(c.reply), c.digits) << c.label;
  // The name becomes part of the path /etc/<name>.type. A dot inside a name is therefore accepted,
  // while an empty name, "." and "..", and names with a slash are refused.
  for (const char* name : {"myset", "my.set"}) EXPECT_TRUE(custom_apn_name_is_plain(name)) << name;
  for (const char* name : {"", ".", "..", "../tmp/x", "a/b"})
    EXPECT_FALSE(custom_apn_name_is_plain(name)) << name;
}

TEST(InfoDocument, Ec25ThroughTheHost) {
  Ec25Sandbox s;
  // SMS support is the gateway's environment check on top of the model's SMS bit.
  std::string sms_support = common_sms_env_check(kBus, modem_EC25) == 0 ? "true" : "false";
  // The expected text below is in sorted order, not in the order the host prints. The simcard
  // member here holds only the identity; state and signal belong to the status document.
  RunResult r = call(s.box, "get_info");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted(r.out),
            "{\"modems\": [{\"at_port\": \"/dev/ttyUSB2\", \"bus\": \"1-1.2\", \"data_port\": "
            "\"/dev/ttyUSB3\", \"devices\": [\"/dev/ttyUSB0\", \"/dev/ttyUSB1\", \"/dev/ttyUSB2\", "
            "\"/dev/ttyUSB3\", \"/dev/cdc-wdm0\"], \"imei\": \"866758041234567\", "
            "\"lock_tower_support\": false, \"name\": \"EC25EFAR06A06M4G\", \"protocols\": "
            "[\"3g\", \"qmi\", \"qcm\"], \"qcfg_unsupport\": false, \"signal_support\": false, "
            "\"simcard\": {\"iccid\": \"89490200001234567890\", \"mcc\": \"262\", \"mnc\": "
            "\"011\", \"phone_number\": \"4915112345678\"}, \"sms_support\": " +
                sms_support + ", \"type\": 1, \"vendor\": \"quectel\"}]}");
  // The document does not show whether this command went out, so the simulator's log is searched
  // for it.
  EXPECT_TRUE(sent(s.sim, "AT$QCPBMPREF=1"));
}

// With no USB port configured, get_info still succeeds with an empty list, while the other methods
// answer err_code -1. The process exits with 0 in both cases, so callers must look at the document
// to see the failure.
TEST(Enumeration, NoBusList) {
  SandboxOptions options;
  options.usb_port = "";
  Sandbox box(options);
  const struct {
    const char* method;
    const char* answer;
  } cases[] = {
      {"get_info", "{\"modems\": []}"},
      {"get_status", "{\"err_code\": -1}"},
      {"get_name", "{\"err_code\": -1}"},
      {"get_sim_signal", "{\"err_code\": -1}"},
      {"get_sim_info", "{\"err_code\": -1}"},
  };
  for (const auto& c : cases) {
    RunResult r = call(box, c.method);
    EXPECT_EQ(r.status, 0) << c.method << r.err;
    EXPECT_EQ(r.out, std::string(c.answer) + "\n") << c.method;
  }
  // An empty call list shows that the methods gave up before asking ubus for anything.
  EXPECT_EQ(box.fake_calls(), std::vector<std::string>{});
}

// The built-in setting lists a PCIe address and a USB port, and only the first may be reported.
// Both have a simulator behind them, so a missing 1-1.2 is not explained by a module that does not
// answer.
TEST(Enumeration, BuiltInModemListedTwiceAppearsOnce) {
  SandboxOptions options({"rm520n-pcie", "ec25"});
  options.build_in_modem = "0000:01:00.0,1-1.2";
  Sandbox box(options);
  box.start_sim("rm520n", {"/dev/mhi_DUN"});
  box.start_sim("ec25", {"/dev/ttyUSB2"});
  JsonPtr result(json_object());
  ASSERT_EQ(get_info(nullptr, result.get()), 0);
  std::vector<std::string> buses;
  size_t i;
  json_t* modem;
  json_array_foreach(json_object_get(result.get(), "modems"), i, modem)
      buses.push_back(json_string_value(json_object_get(modem, "bus")));
  EXPECT_EQ(buses, std::vector<std::string>{"0000:01:00.0"});
  // The remaining entry must carry type 0, where the EC25 on its USB port in the get_info test
  // carries type 1.
  EXPECT_EQ(json_integer_value(json_object_get(json_array_get(
                json_object_get(result.get(), "modems"), 0), "type")),
            0);
}

TEST(StatusDocument, ThroughTheHostWithPassthroughAndOneUbusCall) {
  Ec25Sandbox s;
  s.box.set_ubus_reply("passthrough", "status", "{\"enabled\": 1}");
  RunResult r = call(s.box, "get_status");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sorted(r.out), "{\"modems\": [{\"bus\": \"1-1.2\", \"simcard\": " + kRegisteredSim +
                               "}], \"new_sms_count\": 0, \"passthrough\": {\"enabled\": 1}}");
  // Comparing the complete list fixes the number of calls as well as the arguments: one ubus call
  // with a timeout of one second, however many facts the document needs.
  EXPECT_EQ(s.box.fake_calls(), std::vector<std::string>{
                                    "ubus [-t] [1] [call] [passthrough] [status] [{\"type\": \"modem\"}]"});

  // Without a reply from the passthrough object its key is left out, and the rest of the document
  // stays the same.
  s.box.remove("/etc/fake-ubus/passthrough.status.json");
  r = call(s.box, "get_status");
  EXPECT_EQ(sorted(r.out), "{\"modems\": [{\"bus\": \"1-1.2\", \"simcard\": " + kRegisteredSim +
                               "}], \"new_sms_count\": 0}");
}

// SIM object rows: a custom APN set "myset" listing the EC25's 262011 unless a row says else.
TEST(StatusDocument, SimObject) {
  // The option holds this JSON as a string, but the document must contain it as a parsed array,
  // not as quoted text.
  const std::string kApns = "[{\"apn\": \"iot.example\"}]";
  // The type file lists operator codes, one per line. The last field says whether AT+CIMI is
  // expected for comparing against that list, and it is checked in the unregistered rows only.
  struct Case {
    const char* label;
    const char* cpin;
    bool registered;
    std::string set_name;
    std::string type_file;
    std::string document;
    bool cimi_for_the_set;
  };
  const std::string kPin = "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n";
  const std::string kReady = "\r\n+CPIN: READY\r\n\r\nOK\r\n";
  // The rows give simcard status 2 for a PIN request, 1 for a ready SIM without registration and 0
  // for a registered one; SIM state 4 leaves out simcard altogether. In the second row the match
  // is on the second line of the list, so the search must not stop at the first.
  const Case cases[] = {
      {"SIM asks for its PIN", kPin.c_str(), true, "myset", "262011\n",
       "{\"bus\": \"1-1.2\", \"simcard\": {\"status\": 2}}", false},
      {"ready, not registered, matching set", kReady.c_str(), false, "myset", "262031\n262011\n",
       "{\"bus\": \"1-1.2\", \"simcard\": {\"custom_apns\": " + kApns + ", \"status\": 1}}", true},
      {"ready, not registered, other operator", kReady.c_str(), false, "myset", "262021\n",
       "{\"bus\": \"1-1.2\", \"simcard\": {\"status\": 1}}", true},
      {"set name leaving /etc", kReady.c_str(), false, "../tmp/myset", "262011\n",
       "{\"bus\": \"1-1.2\", \"simcard\": {\"status\": 1}}", false},
      {"registered, matching set", kReady.c_str(), true, "myset", "262011\n",
       "{\"bus\": \"1-1.2\", \"simcard\": {\"carrier\": \"Telekom.de\", \"custom_apns\": " +
           kApns + ", " + kIdentity.substr(kIdentity.find("\"iccid")) + ", \"signal\": " +
           kSignal + ", \"status\": 0}}",
       true},
      {"SIM state 4", "\r\nERROR\r\n", true, "myset", "262011\n", "{\"bus\": \"1-1.2\"}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ec25Sandbox s;
    s.sim.set_reply("AT+CPIN?", c.cpin);
    if (!c.registered) not_registered(s.sim);
    uci_set("tarnmodem.global.custom_apn", c.set_name);
    uci_set("custom_apn.myset", "custom_apn");
    uci_set("custom_apn.myset.apns", kApns);
    s.box.write("/etc/myset.type", c.type_file);
    // The name "../tmp/myset" would lead from /etc to this copy. It holds a matching list, so if
    // the name check let the path through, custom_apns would appear and the row would fail.
    s.box.write("/tmp/myset.type", c.type_file);
    EXPECT_EQ(built([&](json_t* obj) { get_modem_status(kBus, modem_EC25, obj); }), c.document);
    // Registered SIMs send AT+CIMI for their MCC/MNC as well.
    if (!c.registered) {
      EXPECT_EQ(sent(s.sim, "AT+CIMI"), c.cimi_for_the_set);
    }
  }
}

// The order of insertion is what matters here, so dump() cannot be used because it sorts. The cast
// is needed because the iteration macro takes a non-const object.
std::vector<std::string> keys_of(const json_t* obj) {
  std::vector<std::string> keys;
  const char* key;
  json_t* value;
  json_object_foreach(const_cast<json_t*>(obj), key, value) keys.push_back(key);
  return keys;
}

// The web interface sees the keys in the order the documents are built.
TEST(Documents, KeysInTheirBuildingOrder) {
  Ec25Sandbox s;
  uci_set("tarnmodem.global.custom_apn", "myset");
  uci_set("custom_apn.myset", "custom_apn");
  uci_set("custom_apn.myset.apns", "[{\"apn\": \"iot.example\"}]");
  // The list has to match the EC25's 262011, otherwise custom_apns would be missing from the
  // expected keys below.
  s.box.write("/etc/myset.type", "262011\n");
  JsonPtr info(json_object()), status(json_object());
  get_modem_info(kBus, modem_EC25, info.get());
  get_modem_status(kBus, modem_EC25, status.get());
  EXPECT_EQ(keys_of(info.get()),
            (std::vector<std::string>{"name", "imei", "vendor", "bus", "sms_support",
                                      "qcfg_unsupport", "lock_tower_support", "signal_support",
                                      "at_port", "data_port", "devices", "protocols", "simcard",
                                      "type"}));
  EXPECT_EQ(keys_of(json_object_get(status.get(), "simcard")),
            (std::vector<std::string>{"custom_apns", "status", "carrier", "iccid", "mcc", "mnc",
                                      "phone_number", "signal"}));
}

// The signal depends on registration and err_code on the SIM state, so the two can appear
// together, as in the last row. A ready SIM without registration and a SIM waiting for its PIN
// both give an empty object, which is not an error.
TEST(StatusDocument, SimStateAndSignalOfGetSimInfo) {
  const struct {
    const char* label;
    const char* cpin;
    bool registered;
    std::string result;
  } cases[] = {
      {"ready and registered", "\r\n+CPIN: READY\r\n\r\nOK\r\n", true, "{\"signal\": " + kSignal + "}"},
      {"not registered", "\r\n+CPIN: READY\r\n\r\nOK\r\n", false, "{}"},
      {"PIN", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", true, "{}"},
      {"state 4", "\r\nERROR\r\n", true, "{\"err_code\": -1, \"signal\": " + kSignal + "}"},
  };
  for (const auto& c : cases) {
    Ec25Sandbox s;
    s.sim.set_reply("AT+CPIN?", c.cpin);
    if (!c.registered) not_registered(s.sim);
    EXPECT_EQ(handler_result(get_sim_info), c.result) << c.label;
  }
}

// A missing or disabled section is a normal case: the result is 0 and no network member is added.
// An enabled section whose device leads to no network interface returns -1 but still leaves a
// network member with status 1.
TEST(StatusDocument, NetworkSectionMissingDisabledOrWithoutDevice) {
  const struct {
    const char* label;
    std::optional<std::string> section;
    int result;
    std::string document;
  } cases[] = {
      {"no section", std::nullopt, 0, "{}"},
      {"disabled", std::string(kQmiSection) + "\toption disabled '1'\n", 0, "{}"},
      {"no network device to derive", "\toption proto 'qmi'\n\toption device '/dev/ttyUSB0'\n", -1,
       "{\"network\": {\"status\": 1}}"},
  };
  for (const auto& c : cases) {
    Ec25Sandbox s;
    if (c.section) add_network_section(s.box, *c.section);
    // The lambda stores the return value here because built() discards it. It must be checked
    // after built() has run.
    int rc = 0;
    EXPECT_EQ(built([&](json_t* obj) { rc = get_modem_network_status(kBus, modem_EC25, obj); }),
              c.document)
        << c.label;
    EXPECT_EQ(rc, c.result) << c.label;
  }
}

// The interface wwan0 (cdc-wdm0) of a qmi section, 10.64.0.2/24 in a private namespace.
TEST(StatusDocument, NetworkAddresses) {
  const std::string kUp4 =
      "{\"up\": true, \"ipv4-address\": [{\"address\": \"10.64.0.2\", \"mask\": 24}], "
      "\"route\": [{\"target\": \"0.0.0.0\", \"mask\": 0, \"nexthop\": \"10.64.0.1\"}], "
      "\"dns-server\": [\"10.64.0.53\", \"10.64.0.54\"]}";
  // The address is the same but there is no route, so a gateway can come only from the kernel's
  // routing table.
  const std::string kNoRoute =
      "{\"up\": true, \"ipv4-address\": [{\"address\": \"10.64.0.2\", \"mask\": 24}], "
      "\"route\": [], \"dns-server\": [\"10.64.0.53\"]}";
  const std::string kIpv4 =
      "\"ipv4\": {\"dns\": [\"10.64.0.53\", \"10.64.0.54\"], \"gateway\": \"10.64.0.1\", \"ip\": "
      "\"10.64.0.2\", \"netmask\": \"255.255.255.0\"}";
  // These values are put together from two sources: the address and gateway come from the
  // namespace interface, while the DNS server comes from netifd's _6 object, whose reply below
  // holds no address.
  const std::string kIpv6 =
      "\"ipv6\": {\"dns\": [\"2001:db8::53\"], \"gateway\": \"2001:db8::1\", \"ip\": "
      "\"2001:db8::2/64\"}";
  struct Case {
    const char* label;
    std::optional<std::string> netifd4;  // network.interface.modem_1_1_2_4 status
    bool kernel_gateway, ipv6_enabled, switch_lock;
    std::string network;
    std::vector<std::string> ubus_objects;
  };
  // Status 0 needs an IPv4 address, a gateway and no running SIM switch; the traffic counters are
  // present whatever the status. The switch row keeps its ipv4 member yet reports status 1. In the
  // rows with IPv6 enabled, the _6 object is asked only when the IPv4 side is connected.
  const Case cases[] = {
      {"connected with IPv6", kUp4, true, true, false,
       "{" + kIpv4 + ", " + kIpv6 + ", " + kCounters + ", \"status\": 0, " + kTx + "}",
       {"modem_1_1_2_4", "modem_1_1_2", "modem_1_1_2_6"}},
      {"gateway only from the routing table", kNoRoute, true, false, false,
       "{\"ipv4\": {\"dns\": [\"10.64.0.53\"], \"gateway\": \"10.64.0.1\", \"ip\": \"10.64.0.2\", "
       "\"netmask\": \"255.255.255.0\"}, " +
           kCounters + ", \"status\": 0, " + kTx + "}",
       {"modem_1_1_2_4", "modem_1_1_2"}},
      {"no gateway anywhere", kNoRoute, false, true, false,
       "{" + kCounters + ", \"status\": 1, " + kTx + "}", {"modem_1_1_2_4", "modem_1_1_2"}},
      {"SIM switch running", kUp4, true, true, true,
       "{" + kIpv4 + ", " + kCounters + ", \"status\": 1, " + kTx + "}",
       {"modem_1_1_2_4", "modem_1_1_2"}},
      {"netifd does not know the interface", std::nullopt, true, true, false,
       "{" + kCounters + ", \"status\": 1, " + kTx + "}", {"modem_1_1_2_4", "modem_1_1_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The namespace child is forked: no simulator thread may hold a lock at that moment, so
    // the simulator runs as a process of its own.
    Sandbox box(SandboxOptions({"ec25"}));
    tarn_test::BackgroundProcess sim;
    ASSERT_TRUE(sim.start({"tarn-modem-sim", "--modem", "ec25", "--link", "/dev/ttyUSB2"}));
    add_network_section(box, kQmiSection);
    if (c.netifd4) box.set_ubus_reply("network.interface.modem_1_1_2_4", "status", *c.netifd4);
    box.set_ubus_reply("network.interface.modem_1_1_2_6", "status",
                         "{\"up\": true, \"dns-server\": [\"2001:db8::53\"]}");
    if (c.ipv6_enabled)
      box.write("/etc/config/tarnipv6", "config globals 'globals'\n\toption enabled '1'\n");
    // The file is empty because its existence alone marks a running switch.
    if (c.switch_lock) box.write("/var/run/switch-sim.lock", "");
    tarn_test::NetnsInterface iface;
    iface.gateway4 = c.kernel_gateway ? "10.64.0.1" : "";
    iface.ipv6 = "2001:db8::2/64";
    iface.gateway6 = "2001:db8::1";
    // The lambda runs in the forked child, so changes it made to variables here would be lost. It
    // returns the text instead, and all comparisons are made in the parent.
    tarn_test::NetnsResult r = tarn_test::run_in_netns(
        [&] {
          JsonPtr obj(json_object());
          get_modem_network_status(kBus, modem_EC25, obj.get());
          return dump(json_object_get(obj.get(), "network"));
        },
        iface);
    // Skipping leaves the whole test, not just this row, so where namespaces are not available the
    // remaining rows do not run either.
    if (!r.ran) GTEST_SKIP() << r.skip_reason;
    EXPECT_EQ(r.output, c.network);
    std::vector<std::string> objects;
    for (const std::string& line : box.fake_calls()) {
      // The prefix "[network.interface." is 19 characters long, so
      // "[network.interface.modem_1_1_2_4]" yields modem_1_1_2_4. Calls to other objects are
      // passed over, and the order of the calls is kept for the comparison.
      size_t start = line.find("[network.interface.");
      if (start != std::string::npos)
        objects.push_back(line.substr(start + 19, line.find(']', start) - start - 19));
    }
    EXPECT_EQ(objects, c.ubus_objects);
  }
}

// An EM05G (a record with a slot query) at 1-1.2 of a dual-SIM board whose PIN is asked for,
// which keeps the rest of the document short.
TEST(StatusDocument, DualSimSlot) {
  // The slot_keys text is inserted between bus and simcard, so it is either empty or ends with a
  // comma and a space.
  struct Case {
    const char* label;
    const char* board;
    const char* quimslot;
    std::optional<std::string> current_sim;
    bool switch_lock;
    std::string slot_keys;
  };
  const char* kNoSlot = "\r\nERROR\r\n";
  // In the first row the module says 2 and the file says 1, so the module must win. The file
  // counts only when the query fails, and a value that is not a SIM number leaves the key out. A
  // single-SIM board shows neither current_sim nor switch_status, even with a file and a lock
  // present.
  const Case cases[] = {
      {"slot from the module", "dual", "\r\n+QUIMSLOT: 2\r\n\r\nOK\r\n", "1", false,
       "\"current_sim\": \"2\", "},
      {"query fails, file says 2", "dual", kNoSlot, "2\n", false, "\"current_sim\": \"2\", "},
      {"query fails, no file", "dual", kNoSlot, std::nullopt, false, ""},
      {"query fails, file says 7", "dual", kNoSlot, "7", false, ""},
      // 2^32 + 1: atoi's int is 1 on a 64-bit router and -1 on a 32-bit one; neither is a SIM
      {"query fails, file past 32 bits", "dual", kNoSlot, "4294967297", false, ""},
      {"switch running", "dual", kNoSlot, "1", true, "\"current_sim\": \"1\", "},
      {"single-SIM board", "single", kNoSlot, "2", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SandboxOptions options({"ec25"});
    options.sim = c.board;
    Sandbox box(options);
    tarn_sim::SimModem& sim = box.start_sim("ec25", {"/dev/ttyUSB2"});
    sim.set_reply("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    sim.set_reply("AT+QUIMSLOT?", c.quimslot);
    if (c.current_sim) box.write("/var/run/dual_sim/modem_1_1_2/current_sim", *c.current_sim);
    if (c.switch_lock) box.write("/var/run/switch-sim.lock", "");
    std::string expected = "{\"bus\": \"1-1.2\", " + c.slot_keys + "\"simcard\": {\"status\": 2}";
    // switch_status is present on a dual-SIM board whether a switch is running or not, and it
    // sorts after simcard, so it can be appended at the end.
    if (std::string(c.board) == "dual")
      expected += std::string(", \"switch_status\": ") + (c.switch_lock ? "1" : "0");
    // The model is passed in directly, so the EM05G record with its slot query is used although
    // the sandbox was set up with an EC25.
    EXPECT_EQ(built([&](json_t* obj) { get_modem_status(kBus, modem_EM05G, obj); }),
              expected + "}");
  }
}

TEST(SimSignal, SlotFallsBackToTheCurrentSimFile) {
  SandboxOptions options({"ec25"});
  options.sim = "dual";
  Sandbox box(options);
  // The handler is given no model and has to identify the module itself, so the product ID in the
  // sandbox is changed to select the record with a slot query.
  box.write("/tmp/usbnode/1-1.2/node/idProduct", "030e\n");  // an EM05G
  tarn_sim::SimModem& sim = box.start_sim("ec25", {"/dev/ttyUSB2"});
  box.write("/var/run/dual_sim/modem_1_1_2/current_sim", "2");
  EXPECT_EQ(handler_result(get_sim_signal), "{\"signal\": " + kSignal + ", \"slot\": 2}");
  // The file still says 2 at this point, so a slot of 1 can come only from the module's reply.
  sim.set_reply("AT+QUIMSLOT?", "\r\n+QUIMSLOT: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(handler_result(get_sim_signal), "{\"signal\": " + kSignal + ", \"slot\": 1}");
  // With the file gone and the query failing, get_sim_signal reports slot 0, where the status
  // document leaves current_sim out. Here the slot is a number, there it is a string.
  box.remove("/var/run/dual_sim");
  sim.set_reply("AT+QUIMSLOT?", "\r\nERROR\r\n");
  EXPECT_EQ(handler_result(get_sim_signal), "{\"signal\": " + kSignal + ", \"slot\": 0}");
  EXPECT_EQ(handler_result(get_name), "{\"name\": \"EC25EFAR06A06M4G\"}");
}

// An EC25 whose revision is no longer than its model name: the module's text is still the
// answer, not an empty one.
TEST(GetName, ShortRevisionIsReported) {
  Ec25Sandbox s;
  s.sim.set_reply("ATI", "\r\nQuectel\r\nEC25\r\nRevision: EC2\r\n\r\nOK\r\n");
  EXPECT_EQ(handler_result(get_name), "{\"name\": \"EC2\"}");
}

TEST(DebugDump, Cases) {
  // The E3276 has the generic dump only; the unknown module none; AT+GSN goes unanswered.
  {
    SandboxOptions options({"e3276"});
    Sandbox box(options);
    tarn_sim::SimModem& sim = box.start_sim("e3276", {"/dev/ttyUSB1"});
    // With the echo on, the command would come before each reply and the recorded results would
    // differ from the texts set below.
    sim.set_echo(false);
    std::string msgs;
    for (const char* cmd : {"AT", "ATI", "AT+GMI", "AT+CIMI", "AT+CPIN?", "AT+CREG", "AT+CSQ",
                            "AT+GSN", "AT+COPS?"}) {
      // Each reply contains its own command, so a result stored under the wrong command is
      // noticed.
      std::string reply = std::string("\r\n<") + cmd + ">\r\n\r\nOK\r\n";
      sim.set_reply(cmd, reply);
      // The unanswered command is left out of the expected list: the dump must skip it and go on
      // with AT+COPS?, not stop or record an empty result.
      if (std::string(cmd) == "AT+GSN") continue;
      JsonPtr entry(json_pack("{s:s,s:s}", "cmd", cmd, "result", reply.c_str()));
      msgs += (msgs.empty() ? "" : ", ") + dump(entry.get());
    }
    sim.set_silent("AT+GSN");
    EXPECT_EQ(handler_result(get_debug_msg, "{\"bus\": \"1-1.3\"}"), "{\"msgs\": [" + msgs + "]}");
  }
  {
    Sandbox box(SandboxOptions({"unknown"}));
    // A module that is present but has no dump gives -2, while a missing bus argument or a bus
    // with no module gives -1.
    EXPECT_EQ(handler_result(get_debug_msg, "{\"bus\": \"1-1.4\"}"), "{\"err_code\": -2}");
    EXPECT_EQ(handler_result(get_debug_msg, "{}"), "{\"err_code\": -1}");
    EXPECT_EQ(handler_result(get_debug_msg, "{\"bus\": \"9-9\"}"), "{\"err_code\": -1}");
  }
}

// The generic commands are answered, every other one (the vendor's list) is not.
TEST(DebugDump, FailingVendorDumpWinsOverTheGenericOne) {
  Ec25Sandbox s;
  const std::vector<std::string> generic = {"AT",       "ATI",    "AT+GMI", "AT+CIMI", "AT+CPIN?",
                                            "AT+CREG", "AT+CSQ", "AT+GSN", "AT+COPS?"};
  // Returning nullopt leaves the command to the simulator's normal reply, while the empty reply
  // makes the vendor's commands fail.
  s.sim.set_hook([&](const std::string&, const std::string& input,
                     bool) -> std::optional<tarn_sim::HookReply> {
    if (std::find(generic.begin(), generic.end(), input) != generic.end()) return std::nullopt;
    return tarn_sim::HookReply{"", false};
  });
  JsonPtr array(json_array());
  // The generic dump is run alone first and yields all nine entries, so the -1 that follows comes
  // from the vendor's list and not from a generic command that failed.
  EXPECT_EQ(common_get_debug_info(kBus, modem_EC25, array.get()), 0);
  EXPECT_EQ(json_array_size(array.get()), 9u);
  EXPECT_EQ(handler_result(get_debug_msg, "{\"bus\": \"1-1.2\"}"), "{\"err_code\": -1}");
}

TEST(ConnectStatus, NetifdUpFlag) {
  // Only the named object has a reply, so asking the wrong interface looks the same as a
  // connection that is down. Result 0 means up and 1 means not up.
  struct Case {
    const char* label;
    const char* proto;
    const char* object;  // the one netifd answers for
    const char* reply;
    int result;
  };
  // The flag must be the JSON value true: the string "true", unreadable text and a missing reply
  // all count as down. With qmi and qcm the main interface being up is not enough, because the
  // address belongs to the _4 interface.
  const Case cases[] = {
      {"qmi asks the _4 interface", "qmi", "network.interface.modem_1_1_2_4", "{\"up\": true}", 0},
      {"qcm likewise", "qcm", "network.interface.modem_1_1_2_4", "{\"up\": true}", 0},
      {"qmi, only the main interface up", "qmi", "network.interface.modem_1_1_2", "{\"up\": true}",
       1},
      {"ncm asks the main interface", "ncm", "network.interface.modem_1_1_2", "{\"up\": true}", 0},
      {"down", "ncm", "network.interface.modem_1_1_2", "{\"up\": false}", 1},
      {"up as a string", "ncm", "network.interface.modem_1_1_2", "{\"up\": \"true\"}", 1},
      {"no JSON", "ncm", "network.interface.modem_1_1_2", "up", 1},
      {"no reply", "ncm", "network.interface.other", "{\"up\": true}", 1},
  };
  for (const Case& c : cases) {
    Sandbox box(SandboxOptions({"ec25"}));
    add_network_section(box, std::string("\toption proto '") + c.proto + "'\n");
    box.set_ubus_reply(c.object, "status", c.reply);
    EXPECT_EQ(get_connect_status(kBus, modem_EC25), c.result) << c.label;
    // A count of 0 must still make one test and give the same answer as the direct query.
    EXPECT_EQ(connect_status_poll(kBus, modem_EC25, 0), c.result) << c.label;
  }
}

// The interface is up from the start, so a poll that tested first would return at once. Taking at
// least three seconds with exactly one ubus call shows that the wait comes before the first test
// and that polling ends at the first success.
TEST(ConnectStatus, PollWaitsBeforeEachTest) {
  Sandbox box(SandboxOptions({"ec25"}));
  add_network_section(box, "\toption proto 'ncm'\n");
  box.set_ubus_reply("network.interface.modem_1_1_2", "status", "{\"up\": true}");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect_status_poll(kBus, modem_EC25, 2), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(box.fake_calls().size(), 1u);
}

}  // namespace
