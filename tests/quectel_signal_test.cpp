// Serving-cell signal of Quectel modules: the reply walk over captured "AT+QENG" replies, and
// the slot against the simulated EC25.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem/modem_table.h"
#include "platform/json.h"
#include "quectel/qeng.h"
#include "quectel/signal.h"
#include "support/sandbox.h"

namespace {

std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_SORT_KEYS | JSON_COMPACT));
  return text ? text.get() : "";
}

std::string ok(const std::string& lines) { return "\r\n" + lines + "\r\nOK\r\n"; }

// EC25, LTE band 3, idle.
const char kLte[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",262,01,1A2D001,123,1300,3,5,5,9C4B,-95,"
    "-11,-64,12,20,-\r\n";
// RM520N, NR standalone n78.
const char kNrSa[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"NR5G-SA\",\"TDD\",262,01,1A2D0C001,317,A3B0C,636576,78,"
    "12,-84,-11,15,1,-\r\n";
// RM520N, NR non-standalone: the state line, the LTE anchor, the NR leg.
const char kNsa[] =
    "+QENG: \"servingcell\",\"NOCONN\"\r\n"
    "+QENG: \"LTE\",\"FDD\",262,03,2A3B10C,312,1300,3,5,5,9C4B,-97,-10,-66,14,15,-\r\n"
    "+QENG: \"NR5G-NSA\",262,03,71,-91,13,-11,627264,78,12,1\r\n";
const char kWcdma[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"WCDMA\",262,02,D2C3,3A4F2B1,10738,321,5,-85,-6,-,-,-,-,"
    "-\r\n";
// The Ec/Io field ends the line, so it is not a readable field.
const char kTdscdma[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"TDSCDMA\",460,00,2540,C4B2,10087,-72,-80,-4\r\n";
const char kGsm[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"GSM\",262,01,5A1,2B3C,22,62,-,-68,255,255,0,31,31,1,-,-,"
    "-,-,-,-,-,-,-,-\r\n";
// BG96 on LTE-M: a technology none of the tests knows.
const char kCatM[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"CAT-M\",\"FDD\",262,01,1A2D001,123,6300,20,3,3,9C4B,-101,"
    "-12,-70,8,-\r\n";
// EC25 with its data connection up, as a router's modem nearly always is.
const char kLteConnected[] =
    "+QENG: \"servingcell\",\"CONNECT\",\"LTE\",\"FDD\",262,01,1A2D001,123,1300,3,5,5,9C4B,-102,"
    "-13,-71,6,11,-\r\n";
// RM520N on NR standalone with its data connection up.
const char kNrSaConnected[] =
    "+QENG: \"servingcell\",\"CONNECT\",\"NR5G-SA\",\"TDD\",262,01,1A2D0C001,317,A3B0C,636576,"
    "78,12,-88,-12,9,1,-\r\n";
// Camped for emergency calls only, and searching: no live measurements.
const char kLteLimited[] =
    "+QENG: \"servingcell\",\"LIMSRV\",\"LTE\",\"FDD\",262,01,1A2D001,123,1300,3,5,5,9C4B,-95,"
    "-11,-64,12,20,-\r\n";
const char kSearching[] = "+QENG: \"servingcell\",\"SEARCH\"\r\n";

const char kQcainfoCa[] =
    "\r\n+QCAINFO: \"PCC\",1300,100,\"LTE BAND 3\",1,123,-95,-11,-64,12\r\n"
    "+QCAINFO: \"SCC\",3050,100,\"LTE BAND 7\",1,231,-99,-13,-70,8,0,-,-\r\n\r\nOK\r\n";
const char kQcainfoPccOnly[] =
    "\r\n+QCAINFO: \"PCC\",1300,100,\"LTE BAND 3\",1,123,-95,-11,-64,12\r\n\r\nOK\r\n";

// Records every rating as "<type> m1 m2 m3 m4" and every CA query; strength is always 3.
struct FakeRating {
  std::vector<std::string> ratings;
  int ca_queries = 0;
  bool ca_answer = false;

  signal_rating rating() {
    return {[this](const std::string& type, const std::array<std::string, 4>& m) {
              ratings.push_back(type + " " + m[0] + " " + m[1] + " " + m[2] + " " + m[3]);
              return 3;
            },
            [this] {
              ++ca_queries;
              return ca_answer;
            }};
  }
};

struct SignalCase {
  const char* label;
  std::string reply;
  bool ca_support;
  bool ca_answer;
  int rc;
  std::string signal;
  std::vector<std::string> ratings;
  int ca_queries;
};

TEST(FillServingSignal, Replies) {
  const std::vector<SignalCase> cases = {
      {"LTE", ok(kLte), false, false, 0,
       R"({"mode":4,"network_type":"LTE","rsrp":-95,"rsrq":-11,"rssi":-64,"sinr":12,"strength":3})",
       {"LTE -95 12 -64 -11"}, 0},
      // The echo names "servingcell" but is no "+QENG:" line.
      {"LTE with echo", "AT+QENG=\"servingcell\"\r" + ok(kLte), false, false, 0,
       R"({"mode":4,"network_type":"LTE","rsrp":-95,"rsrq":-11,"rssi":-64,"sinr":12,"strength":3})",
       {"LTE -95 12 -64 -11"}, 0},
      {"LTE with carrier aggregation", ok(kLte), true, true, 0,
       R"({"mode":41,"network_type":"LTE","rsrp":-95,"rsrq":-11,"rssi":-64,"sinr":12,"strength":3})",
       {"LTE -95 12 -64 -11"}, 1},
      {"LTE, CA model without aggregation", ok(kLte), true, false, 0,
       R"({"mode":4,"network_type":"LTE","rsrp":-95,"rsrq":-11,"rssi":-64,"sinr":12,"strength":3})",
       {"LTE -95 12 -64 -11"}, 1},
      {"NR5G-SA", ok(kNrSa), true, true, 0,
       R"({"mode":5,"network_type":"NR5G-SA","rsrp":-84,"rsrq":-11,"sinr":15,"strength":3})",
       {"NR5G-SA -84 15 -11 0"}, 0},
      // The anchor is queried for CA, but the NR leg's code is the one reported.
      {"NR5G-NSA", ok(kNsa), true, true, 0,
       R"({"mode":51,"network_type":"NR5G-NSA","rsrp":-97,"rsrq":-10,"rssi":-66,"sinr":14,"strength":3})",
       {"LTE -97 14 -66 -10"}, 1},
      // LTE after NR: 4 is not above 5, so no CA query.
      {"NR5G-SA then LTE", ok(std::string(kNrSa) + kLte), true, true, 0,
       R"({"mode":4,"network_type":"LTE","rsrp":-95,"rsrq":-11,"rssi":-64,"sinr":12,"strength":3})",
       {"NR5G-SA -84 15 -11 0", "LTE -95 12 -64 -11"}, 0},
      {"WCDMA", ok(kWcdma), true, true, 0,
       R"({"ecio":-6,"mode":3,"network_type":"WCDMA","rscp":-85,"strength":3})",
       {"WCDMA -85 -6 0 0"}, 0},
      {"TDSCDMA", ok(kTdscdma), false, false, 0,
       R"({"mode":3,"network_type":"TDSCDMA","rscp":-80,"rssi":-72,"strength":3})",
       {"TDSCDMA -72 -80 0 0"}, 0},
      {"GSM", ok(kGsm), false, false, 0, R"({"mode":2,"network_type":"GSM","strength":3})",
       {"GSM 0 0 0 0"}, 0},
      {"unknown technology", ok(kCatM), false, false, 0, R"({"mode":4,"strength":3})",
       {"CAT-M 0 0 0 0"}, 0},
      {"unknown technology, CA model", ok(kCatM), true, true, 0, R"({"mode":41,"strength":3})",
       {"CAT-M 0 0 0 0"}, 1},
      {"LTE, data connection up", ok(kLteConnected), true, true, 0,
       R"({"mode":41,"network_type":"LTE","rsrp":-102,"rsrq":-13,"rssi":-71,"sinr":6,"strength":3})",
       {"LTE -102 6 -71 -13"}, 1},
      {"NR5G-SA, data connection up", ok(kNrSaConnected), true, true, 0,
       R"({"mode":5,"network_type":"NR5G-SA","rsrp":-88,"rsrq":-12,"sinr":9,"strength":3})",
       {"NR5G-SA -88 9 -12 0"}, 0},
      {"limited service", ok(kLteLimited), true, true, -1, R"({"mode":-1})", {}, 0},
      {"searching", ok(kSearching), true, true, -1, R"({"mode":-1})", {}, 0},
      // The earlier line's keys stay; "mode" is the last line's.
      {"last line passed over", ok(std::string(kLte) + kLteLimited), false, false, 0,
       R"({"mode":-1,"network_type":"LTE","rsrp":-95,"rsrq":-11,"rssi":-64,"sinr":12,"strength":3})",
       {"LTE -95 12 -64 -11"}, 0},
      {"no +QENG line", "\r\nOK\r\n", false, false, -1, R"({"mode":-1})", {}, 0},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRating fake;
    fake.ca_answer = c.ca_answer;
    JsonPtr signal(json_object());
    EXPECT_EQ(fill_serving_signal(c.reply, fake.rating(), c.ca_support, signal.get()), c.rc);
    EXPECT_EQ(dump(signal.get()), c.signal);
    EXPECT_EQ(fake.ratings, c.ratings);
    EXPECT_EQ(fake.ca_queries, c.ca_queries);
  }
}

TEST(ParseQengSignalLine, OverlongFieldsAreCut) {
  const std::string line = "+QENG: \"servingcell\",\"NOCONN\",\"" + std::string(150, 'X') +
                           "LTE\",\"FDD\",262,01,1A2D001,123,1300,3,5,5,9C4B,-1234567890123,-11,"
                           "-64,12,20,-";
  auto s = parse_qeng_signal_line(line);
  ASSERT_TRUE(s);
  // 99 characters of technology: "LTE" is cut off, so the line is not recognised.
  EXPECT_EQ(s->type, std::string(99, 'X'));
  EXPECT_FALSE(s->network_type);
  EXPECT_EQ(s->code, 4);

  // A measurement keeps 9 characters.
  s = parse_qeng_signal_line(
      "+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",262,01,1A2D001,123,1300,3,5,5,9C4B,"
      "-1234567890123,-11,-64,12,20,-");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->measurements.empty());
  EXPECT_EQ(s->measurements[0].second, -12345678);
  EXPECT_EQ(s->strength_args[0], "-12345678");
}

TEST(QcainfoHasCa, Replies) {
  EXPECT_TRUE(qcainfo_has_ca(kQcainfoCa));
  EXPECT_TRUE(qcainfo_has_ca("\r\n+QCAINFO: \"pcc\",1300\r\n+QCAINFO: \"scc\",3050\r\n\r\nOK\r\n"));
  EXPECT_TRUE(qcainfo_has_ca(std::string("AT+QCAINFO\r") + kQcainfoCa));
  EXPECT_FALSE(qcainfo_has_ca(kQcainfoPccOnly));
  EXPECT_FALSE(qcainfo_has_ca(std::string("AT+QCAINFO\r") + kQcainfoPccOnly));
  EXPECT_FALSE(qcainfo_has_ca("\r\nOK\r\n"));
  // Only carrier lines count: a primary cell beside an unsolicited line that happens to say
  // "SCC" is no aggregation.
  EXPECT_FALSE(qcainfo_has_ca("\r\n+QCAINFO: \"PCC\",1300,100,\"LTE BAND 3\",1,123,-95,-11,-64,12\r\n"
                              "+QIND: \"SCC\",0\r\n\r\nOK\r\n"));
}

// ---- the slot against the simulated modem ------------------------------------------------

const char kBus[] = "1-1.2";

modem_desc with_ca(const modem_desc& base) {
  modem_desc desc = base;
  desc.features |= FEATURE_CA;
  return desc;
}

TEST(QuectelSignal, LteWithCarrierAggregationOnCaModel) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_reply("AT+QENG=\"servingcell\"", ok(kLte));
  s.sim.set_reply("AT+QCAINFO", kQcainfoCa);
  const modem_desc desc = with_ca(modem_EC25);
  JsonPtr result(json_object());
  EXPECT_EQ(quectel_signal(kBus, desc, result.get()), 0);
  // rsrp -95 level 4, sinr 12 level 4, rsrq -11 level 2: ceil(10 / 3) = 4.
  EXPECT_EQ(dump(result.get()),
            R"({"signal":{"mode":41,"network_type":"LTE","rsrp":-95,"rsrq":-11,"rssi":-64,)"
            R"("sinr":12,"strength":4}})");
  EXPECT_EQ(s.sim.received_commands(),
            (std::vector<std::string>{"AT+QENG=\"servingcell\"", "AT+QCAINFO"}));
}

TEST(QuectelSignal, ModelWithoutCaBitSendsNoQcainfo) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_reply("AT+QENG=\"servingcell\"", ok(kLte));
  s.sim.set_reply("AT+QCAINFO", kQcainfoCa);
  JsonPtr result(json_object());
  EXPECT_EQ(quectel_signal(kBus, modem_EC25, result.get()), 0);
  EXPECT_EQ(dump(result.get()),
            R"({"signal":{"mode":4,"network_type":"LTE","rsrp":-95,"rsrq":-11,"rssi":-64,)"
            R"("sinr":12,"strength":4}})");
  EXPECT_EQ(s.sim.received_commands(), std::vector<std::string>{"AT+QENG=\"servingcell\""});
}

// An RM520N echoing its commands, aggregating four carriers: the reply of "AT+QCAINFO" is far
// beyond 256 bytes and must still be read up to its final OK.
TEST(QuectelSignal, EchoedFourCarrierReplyIsReadWhole) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_echo(true);
  s.sim.set_reply("AT+QENG=\"servingcell\"", ok(kLteConnected));
  s.sim.set_reply(
      "AT+QCAINFO",
      "\r\n+QCAINFO: \"PCC\",1300,100,\"LTE BAND 3\",1,123,-102,-13,-71,6\r\n"
      "+QCAINFO: \"SCC\",3050,100,\"LTE BAND 7\",1,231,-99,-13,-70,8,0,-,-\r\n"
      "+QCAINFO: \"SCC\",6300,50,\"LTE BAND 20\",1,312,-104,-14,-75,3,0,-,-\r\n"
      "+QCAINFO: \"SCC\",1850,75,\"LTE BAND 3\",1,77,-106,-15,-77,1,0,-,-\r\n\r\nOK\r\n");
  const modem_desc desc = with_ca(modem_EC25);
  JsonPtr result(json_object());
  EXPECT_EQ(quectel_signal(kBus, desc, result.get()), 0);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(result.get(), "signal"), "mode")),
            41);
}

TEST(QuectelSignal, FailingQcainfoCountsAsPlainLte) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_reply("AT+QENG=\"servingcell\"", ok(kLte));
  s.sim.set_reply("AT+QCAINFO", "\r\nERROR\r\n");
  const modem_desc desc = with_ca(modem_EC25);
  JsonPtr result(json_object());
  EXPECT_EQ(quectel_signal(kBus, desc, result.get()), 0);
  EXPECT_EQ(json_integer_value(json_object_get(json_object_get(result.get(), "signal"), "mode")),
            4);
}

TEST(QuectelSignal, Failures) {
  tarn_test::Ec25Sandbox s;
  JsonPtr result(json_object());

  // Not OK.
  s.sim.set_reply("AT+QENG=\"servingcell\"", "\r\n+CME ERROR: 3\r\n");
  EXPECT_EQ(quectel_signal(kBus, modem_EC25, result.get()), -1);
  EXPECT_EQ(dump(result.get()), R"({"signal":{"mode":-1}})");

  // No port: nothing set.
  result.reset(json_object());
  EXPECT_EQ(quectel_signal("1-1.9", modem_EC25, result.get()), -1);
  EXPECT_EQ(dump(result.get()), "{}");
}

}  // namespace
