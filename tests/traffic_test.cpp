// Quectel traffic counters: the reply parsers, the slots against the simulator, the stored
// saving choice, the handlers through tarn_modem_rpc and the re-initialisation.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_table.h"
#include "platform/uci.h"
#include "quectel/traffic.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Ec25Sandbox;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;
using Commands = std::vector<std::string>;

const std::string kBus = "1-1.2";
// The quoted word after +QCSQ is what selects the counter: "LTE" leads to AT+QGDCNT, "NR5G" in the
// next reply to AT+QGDNRCNT.
const std::string kLteQcsq = "\r\n+QCSQ: \"LTE\",-65,-94,140,-9\r\n\r\nOK\r\n";
const std::string kNrQcsq = "\r\n+QCSQ: \"NR5G\",-86,15,-11\r\n\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

// args goes to the program's standard input. Exit status 0 is expected for refused requests as
// well: those are told apart by err_code in the returned text, which keeps its final newline.
std::string call(const Sandbox& box, const std::string& method, const std::string& args) {
  RunResult r = box.run({"tarn_modem_rpc", "call", method}, args);
  EXPECT_EQ(r.status, 0) << method << " " << r.err;
  return r.out;
}

// value starts empty, so a missing option or section compares equal to "".
std::string stored(const std::string& option_path) {
  TuciHandle ctx = tuci_init();
  std::string value;
  tuci_get(ctx.get(), option_path, value);
  return value;
}

// The section is created with its type before the option is set in it. The commit is needed
// because some tests read the value back in a separate tarn_modem process.
void store(const std::string& value) {
  TuciHandle ctx = tuci_init();
  tuci_set(ctx.get(), "tarnmodem.modem_1_1_2", "modem");
  tuci_set(ctx.get(), "tarnmodem.modem_1_1_2.traffic_auto_save", value);
  tuci_commit(ctx.get(), "tarnmodem");
}

// The outputs start at -7, a value no reply contains, so the failing cases also prove that a
// failed parse leaves both untouched. The comma must be on the counter's own line: "100" followed
// by ",200" on the next line is no match. A line without its CR is refused too, since its last
// number may be cut short.
TEST(TrafficParsers, CounterLine) {
  const struct {
    const char* label;
    std::string reply, prefix;
    bool ok;
    int64_t first, second;
  } cases[] = {
      {"EC25 LTE", "\r\n+QGDCNT: 100,200\r\n\r\nOK\r\n", "+QGDCNT: ", true, 100, 200},
      {"RM520N NR with echo", "AT+QGDNRCNT?\r\r\n+QGDNRCNT: 83886080,4194304\r\n\r\nOK\r\n",
       "+QGDNRCNT: ", true, 83886080, 4194304},
      {"beyond 32 bits", "\r\n+QGDCNT: 5000000000,12884901888\r\n\r\nOK\r\n", "+QGDCNT: ", true,
       5000000000, 12884901888},
      {"no comma on the line", "\r\n+QGDCNT: 100\r\n,200\r\nOK\r\n", "+QGDCNT: ", false, -7, -7},
      {"cut before the CR", "\r\n+QGDCNT: 100,200", "+QGDCNT: ", false, -7, -7},
      {"no counter line", "\r\nOK\r\n", "+QGDCNT: ", false, -7, -7},
  };
  for (const auto& c : cases) {
    int64_t first = -7, second = -7;
    EXPECT_EQ(parse_traffic_counter(c.reply, c.prefix, first, second), c.ok) << c.label;
    EXPECT_EQ(first, c.first) << c.label;
    EXPECT_EQ(second, c.second) << c.label;
  }
  // A missing line reads as 0, the same as saving switched off.
  EXPECT_EQ(parse_qaugdcnt_read("\r\n+QAUGDCNT: 30\r\n\r\nOK\r\n"), 30);
  EXPECT_EQ(parse_qaugdcnt_read("\r\n+QAUGDCNT: 0\r\n\r\nOK\r\n"), 0);
  EXPECT_EQ(parse_qaugdcnt_read("\r\nOK\r\n"), 0);
}

// LTE replies give sent first and NR replies give received first, so "100,200" is sent 100,
// received 200 on LTE but sent 200, received 100 on NR. LTE is also the fallback when AT+QCSQ
// fails or its reply lacks OK, even if that reply names NR5G.
TEST(TrafficCount, TechnologyAndOrder) {
  struct Case {
    const char* label;
    std::string qcsq, lte, nr;
    int result;
    int64_t sent, received;
    Commands commands;
  };
  const Case cases[] = {
      {"LTE", kLteQcsq, "\r\n+QGDCNT: 100,200\r\n\r\nOK\r\n", kError, 0, 100, 200,
       {"AT+QCSQ", "AT+QGDCNT?"}},
      {"NR counts received first", kNrQcsq, kError, "\r\n+QGDNRCNT: 100,200\r\n\r\nOK\r\n", 0, 200,
       100, {"AT+QCSQ", "AT+QGDNRCNT?"}},
      {"beyond 32 bits", kLteQcsq, "\r\n+QGDCNT: 4294967296,9223372036854775807\r\n\r\nOK\r\n",
       kError, 0, 4294967296, 9223372036854775807, {"AT+QCSQ", "AT+QGDCNT?"}},
      {"AT+QCSQ failing reads LTE", kError, "\r\n+QGDCNT: 1,2\r\n\r\nOK\r\n", kError, 0, 1, 2,
       {"AT+QCSQ", "AT+QGDCNT?"}},
      {"NR5G without OK reads LTE", "\r\n+QCSQ: \"NR5G\",-86,15,-11\r\n", "\r\n+QGDCNT: 1,2\r\n\r\nOK\r\n",
       kError, 0, 1, 2, {"AT+QCSQ", "AT+QGDCNT?"}},
      {"no counter line in five tries", kLteQcsq, "\r\n+QGDCNT: 1\r\n\r\nOK\r\n", kError, -2, 0, 0,
       {"AT+QCSQ", "AT+QGDCNT?", "AT+QGDCNT?", "AT+QGDCNT?", "AT+QGDCNT?", "AT+QGDCNT?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new sandbox for each case starts with an empty command record, so the comparison below
    // covers this case alone.
    Ec25Sandbox s;
    s.sim.set_reply("AT+QCSQ", c.qcsq);
    s.sim.set_reply("AT+QGDCNT?", c.lte);
    // Both counters get a reply, so asking for the wrong one shows up in the result as well as in
    // the command list.
    s.sim.set_reply("AT+QGDNRCNT?", c.nr);
    int64_t sent = 0, received = 0;
    EXPECT_EQ(quectel_traffic_count(kBus, modem_EC25, sent, received), c.result);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(received, c.received);
    // The exact list also pins the retries: a reply without a second number is asked for five
    // times after the single AT+QCSQ, six commands in all, and then gives -2 with both counts
    // still 0.
    EXPECT_EQ(s.sim.received_commands(), c.commands);
  }
  // Without a modem there is no port to ask, which is -1, unlike the -2 for a modem that answers
  // without a usable counter.
  Sandbox box;
  int64_t sent = 0, received = 0;
  EXPECT_EQ(quectel_traffic_count(kBus, modem_EC25, sent, received), -1);
}

// The reset picks its command as the count does, with LTE as the fallback when AT+QCSQ fails. The
// refused case expects two commands in all, so a reset is not repeated as a counter query is.
TEST(TrafficReset, CommandOfTheTechnology) {
  const struct {
    const char* label;
    std::string qcsq;
    const char* reset;
    std::string reply;
    int result;
  } cases[] = {
      {"LTE", kLteQcsq, "AT+QGDCNT=0", "\r\nOK\r\n", 0},
      {"NR", kNrQcsq, "AT+QGDNRCNT=0", "\r\nOK\r\n", 0},
      {"AT+QCSQ failing", kError, "AT+QGDCNT=0", "\r\nOK\r\n", 0},
      {"refused", kLteQcsq, "AT+QGDCNT=0", kError, -2},
  };
  for (const auto& c : cases) {
    Ec25Sandbox s;
    s.sim.set_reply("AT+QCSQ", c.qcsq);
    s.sim.set_reply(c.reset, c.reply);
    EXPECT_EQ(quectel_reset_traffic(kBus, modem_EC25), c.result) << c.label;
    EXPECT_EQ(s.sim.received_commands(), (Commands{"AT+QCSQ", c.reset})) << c.label;
  }
}

// The stored value is compared as text, not as a number or a boolean: "01", "true" and "1 " with a
// trailing space all read as off.
TEST(TrafficStore, OnlyTheTextOneIsOn) {
  Sandbox box;
  const struct {
    const char* value;
    int on;
  } cases[] = {{"1", 1}, {"0", 0}, {"true", 0}, {"01", 0}, {"1 ", 0}, {"", 0}};
  for (const auto& c : cases) {
    store(c.value);
    EXPECT_EQ(uci_get_traffic_config(kBus), c.on) << "'" << c.value << "'";
  }
  // A bus with no stored section reads as off rather than as an error.
  EXPECT_EQ(uci_get_traffic_config("1-1.9"), 0);

  // The TTL writer may have typed the section "forceTTL"; the last writer's type wins.
  TuciHandle ctx = tuci_init();
  tuci_set(ctx.get(), "tarnmodem.modem_1_1_2", "forceTTL");
  tuci_commit(ctx.get(), "tarnmodem");
  EXPECT_EQ(uci_set_traffic_config(kBus, 1), 0);
  EXPECT_EQ(stored("tarnmodem.modem_1_1_2"), "modem");
  EXPECT_EQ(stored("tarnmodem.modem_1_1_2.traffic_auto_save"), "1");
  EXPECT_EQ(uci_get_traffic_config(kBus), 1);
}

// The answer is true only for a positive interval in a reply that ends in OK. An ERROR after
// "+QAUGDCNT: 30" gives false, not an err_code.
TEST(TrafficRpc, AutoSaveConfig) {
  const struct {
    const char* label;
    std::string reply;
    std::string answer;
  } cases[] = {
      {"on", "\r\n+QAUGDCNT: 30\r\n\r\nOK\r\n", "{\"auto_save\": true}\n"},
      {"off", "\r\n+QAUGDCNT: 0\r\n\r\nOK\r\n", "{\"auto_save\": false}\n"},
      {"not OK", "\r\n+QAUGDCNT: 30\r\n\r\nERROR\r\n", "{\"auto_save\": false}\n"},
      {"no line", "\r\nOK\r\n", "{\"auto_save\": false}\n"},
  };
  for (const auto& c : cases) {
    Ec25Sandbox s;
    s.sim.set_reply("AT+QAUGDCNT?", c.reply);
    EXPECT_EQ(call(s.box, "get_traffic_config", "{\"bus\": \"1-1.2\"}"), c.answer) << c.label;
  }
}

// Only the JSON boolean true switches saving on; the integer 1 and an absent member both send
// AT+QAUGDCNT=0 and store "0". On a refusal the caller gets -2, yet "1" stays stored, and init can
// apply it later.
TEST(TrafficRpc, SetAutoSaveStoresTheWishEvenWhenRefused) {
  const struct {
    const char* label;
    const char* args;
    const char* command;
    std::string reply;
    const char* answer;
    const char* stored_value;
  } cases[] = {
      {"true", "{\"bus\": \"1-1.2\", \"enable\": true}", "AT+QAUGDCNT=30", "\r\nOK\r\n", "{}", "1"},
      {"the integer 1 is off", "{\"bus\": \"1-1.2\", \"enable\": 1}", "AT+QAUGDCNT=0", "\r\nOK\r\n",
       "{}", "0"},
      {"absent", "{\"bus\": \"1-1.2\"}", "AT+QAUGDCNT=0", "\r\nOK\r\n", "{}", "0"},
      {"refused", "{\"bus\": \"1-1.2\", \"enable\": true}", "AT+QAUGDCNT=30", kError,
       "{\"err_code\": -2}", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Ec25Sandbox s;
    s.sim.set_reply(c.command, c.reply);
    EXPECT_EQ(call(s.box, "set_traffic_auto_save", c.args), std::string(c.answer) + "\n");
    // Exactly one command is expected: saving is set without asking for the technology first.
    EXPECT_EQ(s.sim.received_commands(), Commands{c.command});
    EXPECT_EQ(stored("tarnmodem.modem_1_1_2.traffic_auto_save"), c.stored_value);
    EXPECT_EQ(stored("tarnmodem.modem_1_1_2"), "modem");
  }
}

TEST(TrafficRpc, ResetAndMissingModemsOrSlots) {
  Ec25Sandbox s;
  EXPECT_EQ(call(s.box, "reset_traffic_count", "{\"bus\": \"1-1.2\"}"), "{}\n");
  EXPECT_EQ(s.sim.received_commands(), (Commands{"AT+QCSQ", "AT+QGDCNT=0"}));
  // The first reset was answered by the simulator's own profile; this reply makes the second one
  // fail.
  s.sim.set_reply("AT+QGDCNT=0", kError);
  EXPECT_EQ(call(s.box, "reset_traffic_count", "{\"bus\": \"1-1.2\"}"), "{\"err_code\": -2}\n");

  s.box.add_usb_modem("1-1.3", "12d1", "1506", {{0, "ttyUSB8"}, {1, "ttyUSB9"}});  // E3276
  // An absent or unknown bus is -1. A modem that is present but has no traffic functions is -2,
  // for all three methods; the extra enable member does no harm where it is not used.
  for (const char* method : {"reset_traffic_count", "set_traffic_auto_save", "get_traffic_config"}) {
    EXPECT_EQ(call(s.box, method, "{}"), "{\"err_code\": -1}\n") << method;
    EXPECT_EQ(call(s.box, method, "{\"bus\": \"9-9\"}"), "{\"err_code\": -1}\n") << method;
    EXPECT_EQ(call(s.box, method, "{\"bus\": \"1-1.3\", \"enable\": true}"), "{\"err_code\": -2}\n")
        << method;
  }
  // The refused set_traffic_auto_save must not have created a section for that bus.
  EXPECT_EQ(stored("tarnmodem.modem_1_1_3"), "");

  s.box.remove("/tmp/usbnode/1-1.2/node/1-1.2:1.2");  // no AT port
  EXPECT_EQ(call(s.box, "get_traffic_config", "{\"bus\": \"1-1.2\"}"), "{\"err_code\": -1}\n");
}

// The slot refresh can reach the log after init has returned, so this polls for up to 200 times 10
// ms, about 2 s. With a count of 0 it returns at once with what is logged so far.
std::vector<std::string> wait_for_calls(const Sandbox& box, size_t count) {
  for (int i = 0; i < 200 && box.fake_calls().size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return box.fake_calls();
}

// The two steps of init depend on different settings: the stored "1" sends AT+QAUGDCNT=30, the
// dual board calls switch_sim_slot. With neither, the modem gets no command at all.
TEST(TrafficInit, ReappliesSavingAndRefreshesTheSlotsOnDualSimBoards) {
  const struct {
    const char* label;
    const char* board;
    const char* stored_value;
    Commands commands;
    std::vector<std::string> calls;
  } cases[] = {
      {"dual, saving on", "dual", "1", {"AT+QAUGDCNT=30"},
       {"/usr/bin/switch_sim_slot [1-1.2] [update] [all]"}},
      {"single, saving off", "single", "0", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SandboxOptions options({"ec25"});
    options.sim = c.board;
    Sandbox box(options);
    tarn_sim::SimModem& sim = box.start_sim("ec25", {"/dev/ttyUSB2"});
    // This has to come before the run, since init reads the stored choice when it starts.
    store(c.stored_value);
    RunResult r = box.run({"tarn_modem", "init"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sim.received_commands(), c.commands);
    EXPECT_EQ(wait_for_calls(box, c.calls.size()), c.calls);
  }
}

TEST(TrafficInit, BusReachesSwitchSimSlotAsOneArgument) {
  SandboxOptions options;
  options.sim = "dual";
  Sandbox box(options);
  // The space and semicolon would split the command if a shell parsed the name; the log puts
  // brackets around each argument, so one pair must hold the whole text.
  const std::string bus = "1-1.2; touch /tmp/owned";
  // With saving off no AT command is needed, so the test can do without a modem.
  store("0");
  EXPECT_EQ(quectel_init(bus, modem_EC25), 0);
  EXPECT_EQ(wait_for_calls(box, 1),
            std::vector<std::string>{"/usr/bin/switch_sim_slot [" + bus + "] [update] [all]"});
  EXPECT_FALSE(box.exists("/tmp/owned"));
}

}  // namespace
