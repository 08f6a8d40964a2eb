// Registration, CSQ signal and SIM slot: the reply judges, then the slots against the simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "modem/common/parsers.h"
#include "modem/common/registration.h"
#include "modem/modem_table.h"
#include "platform/json.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Ec25Sandbox;
using Commands = std::vector<std::string>;

// The node path removed in later tests spells this bus out again, so the two must change together.
const std::string kBus = "1-1.2";
const std::string kE3276Bus = "1-1.3";

// With no other modem listed before it, the E3276's second port is ttyUSB1. Listed after an EC25,
// as in sandbox_test.cpp, its ports would be ttyUSB4 and ttyUSB5.
tarn_test::SandboxOptions e3276_only() {
  tarn_test::SandboxOptions options;
  options.modems = {"e3276"};
  return options;
}

// "E3276 at 1-1.3 with the simulator on its AT port /dev/ttyUSB1".
struct E3276Sandbox {
  tarn_test::Sandbox box{e3276_only()};
  // Declared after box because its initializer uses box. It is a reference obtained from box, so
  // it must not be used once the struct is gone.
  tarn_sim::SimModem& sim = box.start_sim("e3276", {"/dev/ttyUSB1"});
};

// Sorted keys make the text independent of insertion order. json_dumps returns null on failure,
// which becomes an empty string here.
std::string dump(json_t* obj) {
  JsonText text(json_dumps(obj, JSON_SORT_KEYS));
  return text ? text.get() : "";
}

// Pins the status figures that count: 0,1 and 0,5 are registered, 0,2 and 0,3 are not.
TEST(RegistrationParsers, Registered) {
  const struct {
    const char* label;
    const char* reply;
    bool registered;
  } cases[] = {
      {"EC25 CREG home", "\r\n+CREG: 0,1\r\n\r\nOK\r\n", true},
      {"EC25 CEREG roaming", "\r\n+CEREG: 0,5\r\n\r\nOK\r\n", true},
      {"RM520N C5GREG home", "AT+C5GREG?\r\r\n+C5GREG: 0,1\r\n\r\nOK\r\n", true},
      {"searching", "\r\n+CREG: 0,2\r\n\r\nOK\r\n", false},
      {"denied", "\r\n+CEREG: 0,3\r\n\r\nOK\r\n", false},
      {"location fields after the status", "\r\n+CREG: 2,1,\"1A2B\",\"01C3D4E5\",7\r\n\r\nOK\r\n",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_creg_registered(c.reply), c.registered) << c.label;
  // The first field decides: 1 is connected, while 0 followed by 33 is not.
  EXPECT_TRUE(parse_ndisstatqry_connected("\r\n^NDISSTATQRY: 1,,,\"IPV4\"\r\n\r\nOK\r\n"));
  EXPECT_FALSE(parse_ndisstatqry_connected("\r\n^NDISSTATQRY: 0,33,,\"IPV4\"\r\n\r\nOK\r\n"));
}

TEST(RegistrationParsers, CsqAndQuimslot) {
  const struct {
    const char* label;
    const char* reply;
    int result;
    int rssi;
  } csq[] = {
      {"EC25", "\r\n+CSQ: 31,99\r\n\r\nOK\r\n", 0, -31},
      {"no figure", "\r\n+CSQ: 99,99\r\n\r\nOK\r\n", 0, -99},
      {"no prefix", "\r\n31,99\r\n\r\nOK\r\n", -1, 7},
  };
  for (const auto& c : csq) {
    // Reset for each row to a value no successful row yields, so a 7 afterwards proves that a
    // rejected reply leaves the caller's variable alone.
    int rssi = 7;
    EXPECT_EQ(parse_csq(c.reply, rssi), c.result) << c.label;
    EXPECT_EQ(rssi, c.rssi) << c.label;
  }
  // A reply cut off after its digit still yields the slot, and one without the prefix yields 0.
  EXPECT_EQ(parse_quimslot_read("\r\n+QUIMSLOT: 2\r\n\r\nOK\r\n"), 2);
  EXPECT_EQ(parse_quimslot_read("\r\n+QUIMSLOT: 1"), 1);
  EXPECT_EQ(parse_quimslot_read("\r\nOK\r\n"), 0);
}

TEST(RegisterStatusQuery, SecondCommandOfFirstPass) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+CREG?", "\r\n+CREG: 0,2\r\n\r\nOK\r\n");
  s.sim.set_reply("AT+CEREG?", "\r\n+CEREG: 0,1\r\n\r\nOK\r\n");
  EXPECT_EQ(common_get_register_status(kBus, modem_EC25), 0);
  // The exact list shows that the query stops at the first positive answer: CEREG says 0,1, so
  // C5GREG is not sent.
  EXPECT_EQ(s.sim.received_commands(), (Commands{"AT+CREG?", "AT+CEREG?"}));
}

TEST(RegisterStatusQuery, HuaweiNdisConnection) {
  E3276Sandbox s;
  s.sim.set_reply("AT+CREG?", "\r\nERROR\r\n");
  s.sim.set_reply("AT+CEREG?", "\r\nERROR\r\n");
  s.sim.set_reply("AT+C5GREG?", "\r\nERROR\r\n");
  s.sim.set_reply("AT^NDISSTATQRY?", "\r\n^NDISSTATQRY: 1,,,\"IPV4\"\r\n\r\nOK\r\n");
  // Three ERROR replies do not end the pass; the NDIS query comes last and its 1 is enough for
  // success.
  EXPECT_EQ(common_get_register_status(kE3276Bus, modem_E3276), 0);
  EXPECT_EQ(s.sim.received_commands(),
            (Commands{"AT+CREG?", "AT+CEREG?", "AT+C5GREG?", "AT^NDISSTATQRY?"}));
}

TEST(RegisterStatusQuery, NeverRegistersAfterFivePasses) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+CREG?", "\r\n+CREG: 0,2\r\n\r\nOK\r\n");
  s.sim.set_reply("AT+CEREG?", "\r\n+CEREG: 0,2\r\n\r\nOK\r\n");
  s.sim.set_reply("AT+C5GREG?", "\r\nERROR\r\n");
  s.sim.set_reply("AT^NDISSTATQRY?", "\r\nERROR\r\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(common_get_register_status(kBus, modem_EC25), -1);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Four commands in each of five passes make 20. The time check is a lower bound, so a slow
  // machine cannot fail it.
  EXPECT_EQ(s.sim.received_commands().size(), 20u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));

  // A missing node gives the same -1 as a modem that never registers; the caller cannot tell them
  // apart by the result.
  s.box.remove("/tmp/usbnode/1-1.2/node");
  EXPECT_EQ(common_get_register_status(kBus, modem_EC25), -1);
}

TEST(CsqSignal, CsqIntoSignalObject) {
  E3276Sandbox s;
  // Starts at -50 so that the change to -31 is visible.
  JsonPtr obj(json_pack("{s:{s:i}}", "signal", "rssi", -50));
  s.sim.set_reply("AT+CSQ", "\r\n+CSQ: 31,99\r\n\r\nOK\r\n");
  EXPECT_EQ(common_get_signal(kE3276Bus, modem_E3276, obj.get()), 0);
  EXPECT_EQ(dump(obj.get()), "{\"signal\": {\"rssi\": -31}}");

  // A reply without the prefix fails with -1 and leaves the earlier -31 in the object, so callers
  // must look at the result before using the figure.
  s.sim.set_reply("AT+CSQ", "\r\n31,99\r\n\r\nOK\r\n");
  EXPECT_EQ(common_get_signal(kE3276Bus, modem_E3276, obj.get()), -1);
  EXPECT_EQ(dump(obj.get()), "{\"signal\": {\"rssi\": -31}}");
}

// The steps share one sandbox, and the node goes last because the earlier steps need it. The
// results stay distinct: 0 for an answer without a slot, -2 for silence, -1 for no node.
TEST(SimSlot, Cases) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+QUIMSLOT?", "\r\n+QUIMSLOT: 2\r\n\r\nOK\r\n");
  EXPECT_EQ(common_get_slot(kBus, modem_EM05G), 2);
  s.sim.set_reply("AT+QUIMSLOT?", "\r\nERROR\r\n");
  EXPECT_EQ(common_get_slot(kBus, modem_EM05G), 0);
  s.sim.set_silent("AT+QUIMSLOT?");
  EXPECT_EQ(common_get_slot(kBus, modem_EM05G), -2);
  s.box.remove("/tmp/usbnode/1-1.2/node");
  EXPECT_EQ(common_get_slot(kBus, modem_EM05G), -1);
}

}  // namespace
