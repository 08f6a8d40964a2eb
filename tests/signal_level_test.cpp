// Signal quality levels: ratings and combined strengths over the built-in table, the
// administrator's override as it stands at each rating, and the two handlers through the host.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "modem/signal_level.h"
#include "platform/json.h"
#include "support/sandbox.h"

namespace {

using tarn_test::RunResult;
using tarn_test::Sandbox;

// Flags of 0 make jansson write objects in insertion order with ", " and ": " between the parts,
// which is the form the expected texts use. A null value, such as a missing key, makes json_dumps
// return null, so the result is "" and a comparison fails instead of crashing. A bare number or
// string also gives "", because without JSON_ENCODE_ANY it encodes just arrays and objects.
std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, 0));
  return text ? text.get() : "";
}

std::string level_text(const signal_level_rows& rows) {
  JsonPtr level(level_object(rows));
  return dump(level.get());
}

// This is compared as text, so the order of the types, the order of their metrics and the spacing
// all count. Any change to the built-in thresholds has to be repeated here. Thresholds rise from
// left to right in each array, and a rating is the number of them that the value has reached, but
// at least 1.
const char kBuiltInLevel[] =
    "{\"NR5G-SA\": {\"rsrp\": [-115, -110, -105, -100], \"rsrq\": [-24, -20, -16, -12], "
    "\"sinr\": [-6, 0, 6, 12]}, "
    "\"NR5G-NSA\": {\"rsrp\": [-115, -110, -105, -100], \"rsrq\": [-24, -20, -16, -12], "
    "\"sinr\": [-6, 0, 6, 12]}, "
    "\"LTE\": {\"rsrp\": [-115, -110, -105, -100], \"rsrq\": [-20, -14, -10, -6], "
    "\"sinr\": [-6, 0, 6, 12], \"rssi\": [-120, -110, -100, -90]}, "
    "\"WCDMA\": {\"rscp\": [-112, -107, -102, -97], \"ecio\": [-120, -115, -110, -105]}, "
    "\"TDSCDMA\": {\"rscp\": [-110, -107, -102, -97]}, "
    "\"CDMA\": {\"rssi\": [-100, -95, -85, -75], \"snr\": [-150, -130, -110, -90]}, "
    "\"EVDO\": {\"rssi\": [-105, -90, -75, -65], \"snr\": [1, 3, 5, 7]}, "
    "\"GSM\": {\"rssi\": [-107, -103, -97, -89]}}";

// The tarnmodem package with "signals" set to override, or without it when override is empty.
void set_override(Sandbox& box, const std::string& override_text) {
  // The whole package file is rewritten, so an override from an earlier call does not survive. The
  // JSON goes between single quotes, so it must not contain one itself.
  std::string config = "\nconfig global 'global'\n\toption sim1_apn_polling '1'\n";
  if (!override_text.empty()) config += "\toption signals '" + override_text + "'\n";
  box.write("/etc/config/tarnmodem", config + "\n");
}

// Level 0 is kept for a type and metric without a row; a known row gives 1 to 4. GSM rssi -100 has
// reached -107 and -103 but not -97, so it rates 2. NR5G-SA rsrp -116 has reached none of its
// thresholds and still rates 1, the same as a value that has reached just the first.
TEST(SignalLevel, RatesOneMeasurement) {
  struct Case {
    const char* type;
    const char* metric;
    int value;
    int level;
  };
  // The smallest int is written as -2147483647 - 1 because the literal 2147483648 does not fit an
  // int.
  const Case cases[] = {
      {"NR5G-SA", "rsrp", -100, 4},  // a threshold belongs to the higher level
      {"NR5G-SA", "rsrp", -101, 3},
      {"NR5G-SA", "rsrp", -110, 2},
      {"NR5G-SA", "rsrp", -116, 1},
      {"NR5G-SA", "rsrp", -2147483647 - 1, 1},
      {"LTE", "rsrq", -6, 4},
      {"GSM", "rssi", -100, 2},
      {"EVDO", "snr", 7, 4},
      {"CDMA", "snr", -131, 1},
      {"NR5G", "rsrp", -90, 0},  // no such network type
      {"lte", "rsrp", -90, 0},   // letter case counts
      {"LTE", "ecio", -90, 0},   // no such metric for LTE
      {"LTE", "RSRP", -90, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rate_signal(signal_level_table, c.type, c.metric, c.value), c.level)
        << c.type << " " << c.metric << " " << c.value;
}

// LTE and NR take the mean of three ratings, rounded up: 4 + 3 + 3 = 10, and 10 / 3 gives 4. CDMA
// and EVDO take the lower of two ratings, while WCDMA, TDSCDMA and GSM rate a single measurement.
// A type without rows gives 0.
TEST(SignalLevel, CombinesTheMeasurementsOfOneTechnology) {
  struct Case {
    const char* type;
    // Measurements are passed as text and converted inside signal_strength. The same position
    // carries different things by type: the second is sinr for LTE, snr for CDMA and, when in
    // range, ecio for WCDMA.
    const char* m1;
    const char* m2;
    const char* m3;
    const char* m4;
    int strength;
  };
  // In the row with " -100dBm", the "x" converts to 0, which is a valid sinr and rates 2, so the
  // sum is 4 + 2 + 3 = 9 and the strength 3. Unreadable text is therefore rated as zero, not left
  // out of the mean.
  const Case cases[] = {
      {"LTE", "-100", "10", "-30", "-9", 4},     // 4 + 3 + 3 (rsrq from m4, m3 unused)
      {"LTE", "-112", "5", "0", "-15", 2},       // 1 + 2 + 1 = 4, rounded up
      {"FDD LTE", "-112", "5", "0", "-15", 2},   // any type containing "LTE"
      {"NR5G-SA", "-116", "-7", "-25", "0", 1},  // rsrq from m3
      {"NR5G-NSA", "-100", "12", "-12", "-99", 4},
      {"NR5G", "-80", "30", "-3", "0", 0},       // no rows for the bare "NR5G"
      {"WCDMA", "-100", "-5", "0", "0", 3},      // m2 outside -113..-51: rscp m1
      {"WCDMA", "-100", "-60", "0", "0", 4},     // ecio m2
      {"WCDMA", "-100", "-113", "0", "0", 2},    // the bound itself is ecio
      {"TDSCDMA", "-50", "-103", "0", "0", 2},   // rscp m2
      {"CDMA", "-80", "-120", "0", "0", 2},      // lower of rssi 3 and snr 2
      {"CDMA", "-70", "-80", "0", "0", 4},
      {"EVDO", "-70", "4", "0", "0", 2},         // lower of rssi 3 and snr 2
      {"GSM", "-100", "0", "0", "0", 2},
      {"CAT-M", "-80", "20", "-5", "-5", 0},
      {"LTE", " -100dBm", "x", "", "-9", 3},     // atoi: leading blanks, stops at a non-digit
      {"GSM", "99999999999", "0", "0", "0", 4},  // saturated, not overflowed
  };
  for (const Case& c : cases)
    EXPECT_EQ(signal_strength(signal_level_table, c.type, c.m1, c.m2, c.m3, c.m4), c.strength)
        << c.type << " " << c.m1 << " " << c.m2 << " " << c.m3 << " " << c.m4;
}

TEST(SignalLevel, LevelObjectReportsTheTableInOrder) {
  EXPECT_EQ(level_text(signal_level_table), kBuiltInLevel);
}

// Elements are copied by position. A short list leaves the later thresholds as they were, elements
// after the fourth are dropped, and one that is not an integer is stored as 0 while its neighbours
// still apply.
TEST(SignalLevel, OverrideReplacesThresholdsFromTheFirst) {
  struct Case {
    const char* override_text;
    const char* lte_rsrp;  // the LTE rsrp array afterwards
  };
  const Case cases[] = {
      {"{\"LTE\": {\"rsrp\": [-125, -120, -115, -110]}}", "[-125, -120, -115, -110]"},
      {"{\"LTE\": {\"rsrp\": [-130, -125]}}", "[-130, -125, -105, -100]"},
      {"{\"LTE\": {\"rsrp\": [1, 2, 3, 4, 5, 6]}}", "[1, 2, 3, 4]"},
      {"{\"LTE\": {\"rsrp\": [\"-130\", -125, null]}}", "[0, -125, 0, -100]"},
      {"{\"LTE\": {\"rsrp\": []}}", "[-115, -110, -105, -100]"},
  };
  for (const Case& c : cases) {
    // The changed rows come back as a separate value and signal_level_table stays as it was, so
    // each case starts again from the built-in thresholds.
    signal_level_rows rows = apply_level_override(signal_level_table, c.override_text);
    JsonPtr level(level_object(rows));
    // json_object_get returns borrowed references, so level has to stay alive until dump has made
    // its text. If "LTE" were missing, the null would pass through both calls and show up as "".
    EXPECT_EQ(dump(json_object_get(json_object_get(level.get(), "LTE"), "rsrp")), c.lte_rsrp)
        << c.override_text;
    // Overriding one metric must leave the others of the same type alone.
    EXPECT_EQ(dump(json_object_get(json_object_get(level.get(), "LTE"), "rsrq")),
              "[-20, -14, -10, -6]");
  }
  signal_level_rows four =
      apply_level_override(signal_level_table, "{\"LTE\": {\"rsrp\": [-125, -120, -115, -110]}}");
  // -117 has reached -125 and -120 but not -115, hence 2. The next two checks show that the
  // built-in table and the other network types still rate the same value 1.
  EXPECT_EQ(rate_signal(four, "LTE", "rsrp", -117), 2);
  EXPECT_EQ(rate_signal(signal_level_table, "LTE", "rsrp", -117), 1);
  EXPECT_EQ(rate_signal(four, "NR5G-SA", "rsrp", -117), 1);
}

// A mismatch at any depth, or text that does not parse, is ignored without an error. The whole
// table is compared, so a threshold written to a wrong row would show too.
TEST(SignalLevel, OverrideWithoutAMatchingRowChangesNothing) {
  const char* const cases[] = {
      "{\"LTE-A\": {\"rsrp\": [1, 2, 3, 4]}}",  // no such network type
      "{\"LTE\": {\"ecio\": [1, 2, 3, 4]}}",    // no such metric for LTE
      "{\"lte\": {\"RSRP\": [1, 2, 3, 4]}}",    // names are matched exactly
      "{\"LTE\": [1, 2, 3, 4]}",                // type is not an object
      "{\"LTE\": {\"rsrp\": -120}}",            // metric is not an array
      "[{\"LTE\": {\"rsrp\": [1, 2, 3, 4]}}]",  // not an object
      "{\"LTE\": {\"rsrp\": [1, 2, 3, 4]}",     // does not parse
      "",
  };
  for (const char* text : cases)
    EXPECT_EQ(level_text(apply_level_override(signal_level_table, text)), kBuiltInLevel) << text;
}

// The ratings follow the package file with no reload step between writing it and asking. With the
// override, the LTE strength is the mean of 2, 1 and 1, which is 4 / 3 rounded up to 2.
TEST(SignalLevel, EveryRatingSeesTheOverrideAsItStandsNow) {
  Sandbox box;
  EXPECT_EQ(get_signal_level("LTE", "rsrp", -117), 1);
  EXPECT_EQ(get_signal_strength("LTE", "-117", "-7", "0", "-21"), 1);  // 1 + 1 + 1

  set_override(box, "{\"LTE\": {\"rsrp\": [-125, -120, -115, -110]}}");
  EXPECT_EQ(get_signal_level("LTE", "rsrp", -117), 2);
  // The same question again without a write in between has to give the same answer.
  EXPECT_EQ(get_signal_level("LTE", "rsrp", -117), 2);
  EXPECT_EQ(get_signal_strength("LTE", "-117", "-7", "0", "-21"), 2);  // 2 + 1 + 1

  // Same size, rewritten in place at once: still seen.
  set_override(box, "{\"LTE\": {\"rsrp\": [-125, -120, -118, -110]}}");
  // The third threshold went from -115 to -118, so -117 now reaches three of them.
  EXPECT_EQ(get_signal_level("LTE", "rsrp", -117), 3);

  set_override(box, "");
  EXPECT_EQ(get_signal_level("LTE", "rsrp", -117), 1);
  JsonPtr result(json_object());
  // The handler accepts a null input and adds its table to the result object the caller owns,
  // under "level".
  EXPECT_EQ(get_level_config(nullptr, result.get()), 0);
  EXPECT_EQ(dump(result.get()), std::string("{\"level\": ") + kBuiltInLevel + "}");

  set_override(box, "{\"LTE\": {\"rsrp\": [-125, -120]}}");
  // Two new thresholds are followed by the built-in -105 and -100, so -117 reaches exactly two.
  EXPECT_EQ(get_signal_level("LTE", "rsrp", -117), 2);
  box.remove("/etc/config/tarnmodem");
  EXPECT_EQ(get_signal_level("LTE", "rsrp", -117), 1);
}

// A table changed while another thread reads it, or one put together from two versions of the
// override, would give a pair of ratings that neither version can give. Six threads look for such
// pairs while the main thread keeps rewriting the package.
TEST(SignalLevel, ConcurrentRatingsSeeOneWholeTableEach) {
  Sandbox box;
  // Both tables rate rsrp -117 and rsrq -13 consistently: built in 1 and 2, override 2 and 3.
  const std::string override_text = "{\"LTE\": {\"rsrp\": [-125, -120, -115, -110], "
                                    "\"rsrq\": [-25, -20, -14, -10]}}";
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, unexpected{0};
  std::vector<std::thread> raters;
  for (int t = 0; t < 6; ++t)
    raters.emplace_back([&] {
      while (!stop.load()) {
        // Both ratings below use this one snapshot, and the shared pointer keeps it alive even if
        // a newer table replaces it meanwhile.
        std::shared_ptr<const signal_level_rows> rows = load_level_config();
        int rsrp = rate_signal(*rows, "LTE", "rsrp", -117);
        int rsrq = rate_signal(*rows, "LTE", "rsrq", -13);
        if (rsrp != 1 && rsrp != 2) ++unexpected;
        // rsrq -13 has reached two built-in thresholds or three overridden ones, one more than
        // rsrp -117 in either table. Any other difference means rows from both.
        if (rsrq != rsrp + 1) ++mixed;
        // This call looks the table up again, and the file may have changed since the snapshot.
        // Its level may thus differ from rsrp, and just the range is checked.
        int level = get_signal_level("LTE", "rsrp", -117);
        if (level != 1 && level != 2) ++unexpected;
      }
    });
  for (int i = 0; i < 60; ++i) set_override(box, i % 2 ? "" : override_text);
  // The raters loop until they see this flag, so it has to be set before the joins. The counters
  // are read after them, when nothing can change them any more.
  stop = true;
  for (std::thread& t : raters) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(mixed.load(), 0);
}

TEST(SignalLevelRpc, GetLevelConfigPrintsTheTable) {
  Sandbox box;
  RunResult r = box.run({"tarn_modem_rpc", "call", "get_level_config"}, "{}");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("{\"level\": ") + kBuiltInLevel + "}\n");

  // GSM gets six values, of which the first four are kept. "X" has no row, so it must not appear
  // as a new type, and the count of types stays at 8.
  set_override(box, "{\"GSM\": {\"rssi\": [-110, -100, -90, -80, -70, -60]}, \"X\": {}}");
  r = box.run({"tarn_modem_rpc", "call", "get_level_config"}, "{\"ignored\": true}");
  JsonPtr out(json_loads(r.out.c_str(), 0, nullptr));
  json_t* level = json_object_get(out.get(), "level");
  EXPECT_EQ(dump(json_object_get(level, "GSM")), "{\"rssi\": [-110, -100, -90, -80]}");
  EXPECT_EQ(json_object_get(level, "X"), nullptr);
  EXPECT_EQ(json_object_size(level), 8u);
}

// The time is passed on to the service when it is a non-zero integer, negative ones included; 0, a
// string or no time at all leaves the argument out. From the reply just "signals" is taken over,
// so "n" and "history" vanish. With no usable reply the handler still succeeds and prints the
// levels alone.
TEST(SignalLevelRpc, GetSignalsAsksTheSignalServiceAndAddsTheLevels) {
  const std::string reply = "{\"signals\": [{\"time\": 1700000000, \"rsrp\": -97}], \"n\": 1}";
  const std::string level = std::string("\"level\": ") + kBuiltInLevel;
  // The fake ubus logs its arguments in brackets. Here -t 6 limits the wait for the service to six
  // seconds.
  const std::string call = "ubus [-t] [6] [call] [modem.signal] [get_signals]";
  struct Case {
    const char* input;
    const char* reply;  // nullptr: the service does not answer
    std::string logged;
    std::string output;
  };
  const Case cases[] = {
      {"{}", reply.c_str(), call,
       "{\"signals\": [{\"time\": 1700000000, \"rsrp\": -97}], " + level + "}\n"},
      {"{\"time\": 0}", reply.c_str(), call,
       "{\"signals\": [{\"time\": 1700000000, \"rsrp\": -97}], " + level + "}\n"},
      {"{\"time\": \"1700000000\"}", reply.c_str(), call,
       "{\"signals\": [{\"time\": 1700000000, \"rsrp\": -97}], " + level + "}\n"},
      {"{\"time\": 1700000000}", reply.c_str(), call + " [{\"time\": 1700000000}]",
       "{\"signals\": [{\"time\": 1700000000, \"rsrp\": -97}], " + level + "}\n"},
      {"{\"time\": -5}", "{\"signals\": {}}", call + " [{\"time\": -5}]",
       "{\"signals\": {}, " + level + "}\n"},
      {"{}", nullptr, call, "{" + level + "}\n"},
      {"{}", "{\"history\": []}", call, "{" + level + "}\n"},
      {"{}", "not json", call, "{" + level + "}\n"},
  };
  for (const Case& c : cases) {
    // A new sandbox for each case means that no reply is left over from the case before, and that
    // the call log holds this case's single call.
    Sandbox box;
    if (c.reply) box.set_ubus_reply("modem.signal", "get_signals", c.reply);
    RunResult r = box.run({"tarn_modem_rpc", "call", "get_signals"}, c.input);
    SCOPED_TRACE(std::string(c.input) + " / " + (c.reply ? c.reply : "no reply"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.output);
    EXPECT_EQ(box.fake_calls(), std::vector<std::string>{c.logged});
  }
}

}  // namespace
