// Cell lists and band tables of Quectel modules: the reply walks over captured "AT+QENG"
// replies, the name tables, and the slots against the simulated EC25.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem/modem_table.h"
#include "platform/json.h"
#include "quectel/bands.h"
#include "quectel/cells.h"
#include "quectel/qeng.h"
#include "support/sandbox.h"

namespace {

// Compact text keeps the expected strings free of spaces, and since the comparison is textual the
// order of the keys counts too. json_dumps returns null when it cannot serialise, which becomes ""
// here, so the comparison fails with a message instead of building a string from null.
std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT));
  return text ? text.get() : "";
}

std::string ok(const std::string& lines) { return "\r\n" + lines + "\r\nOK\r\n"; }

// EC25, LTE band 3 with 20 MHz both ways.
const char kLte[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",262,01,1A2D001,123,1300,3,5,5,9C4B,-95,"
    "-11,-64,12,20,-\r\n";
// RM520N, NR non-standalone: the state line, the LTE anchor, the NR leg (100 MHz).
const char kNsa[] =
    "+QENG: \"servingcell\",\"NOCONN\"\r\n"
    "+QENG: \"LTE\",\"FDD\",262,03,2A3B10C,312,1300,3,5,5,9C4B,-97,-10,-66,14,15,-\r\n"
    "+QENG: \"NR5G-NSA\",262,03,71,-91,13,-11,627264,78,12,1\r\n";
const char kNrSa[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"NR5G-SA\",\"TDD\",262,01,1A2D0C001,317,A3B0C,636576,78,"
    "12,-84,-11,15,1,-\r\n";
const char kWcdma[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"WCDMA\",262,02,D2C3,3A4F2B1,10738,321,5,-85,-6,-,-,-,-,"
    "-\r\n";
// The Ec/Io field ends the line, so it is not a readable field.
const char kTdscdma[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"TDSCDMA\",460,00,2540,C4B2,10087,-72,-80,-4\r\n";
const char kGsm[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"GSM\",262,01,5A1,2B3C,22,62,-,-68,255,255,0,31,31,1,-,-,"
    "-,-,-,-,-,-,-,-\r\n";
const char kCatM[] =
    "+QENG: \"servingcell\",\"NOCONN\",\"CAT-M\",\"FDD\",262,01,1A2D001,123,6300,20,3,3,9C4B,-101,"
    "-12,-70,8,-\r\n";

const char kNeighbours[] =
    "+QENG: \"neighbourcell intra\",\"LTE\",1300,123,-11,-95,-64,12,36,6,62,6,40\r\n"
    "+QENG: \"neighbourcell inter\",\"LTE\",3050,231,-13,-99,-70,8,30,5,-,-,-,-\r\n"
    "+QENG: \"neighbourcell\",\"WCDMA\",10738,0,-,-,321,-85,-6,-\r\n"
    "+QENG: \"neighbourcell\",\"GSM\",262,01,5A1,2B3D,22,62,-75,-,-\r\n"
    "+QENG: \"neighbourcell\",\"CDMA\",283,-90\r\n";

// Level tens digit by technology, units digit by metric: shows which thresholds were asked.
int fake_level(const std::string& type, const std::string& metric, int) {
  const std::vector<std::string> types = {"LTE", "NR5G-SA", "NR5G-NSA", "WCDMA", "TDSCDMA", "CDMA"};
  const std::vector<std::string> metrics = {"rsrp", "rsrq", "rssi", "sinr", "rscp", "ecio"};
  // Zero marks a name missing from its list, so a wrong technology or metric shows up in the
  // level: LTE with rsrq gives 1 * 10 + 2 = 12, NR5G-NSA with sinr gives 34, and GSM with rssi
  // would give 3.
  int t = 0, m = 0;
  for (size_t i = 0; i < types.size(); ++i)
    if (types[i] == type) t = static_cast<int>(i) + 1;
  for (size_t i = 0; i < metrics.size(); ++i)
    if (metrics[i] == metric) m = static_cast<int>(i) + 1;
  return t * 10 + m;
}

// Expected entry for kLte, shared by the idle and connected cases. Bandwidth code 5 becomes 20M in
// both directions, and the level digits 11 to 14 show LTE thresholds asked for rsrp, rsrq, rssi
// and sinr.
const char kLteEntry[] =
    R"({"type":"servingcell","mode":"LTE FDD","id":"1A2D001","band":3,"ul_bandwidth":"20M",)"
    R"("dl_bandwidth":"20M","tx_channel":"9C4B","rsrp":-95,"rsrp_level":11,"rsrq":-11,)"
    R"("rsrq_level":12,"rssi":-64,"rssi_level":13,"sinr":12,"sinr_level":14})";

std::string nsa_with_nr_bandwidth(const std::string& code) {
  return "+QENG: \"NR5G-NSA\",262,03,71,-91,13,-11,627264,78," + code + ",1\r\n";
}

// The NSA line gives RSRP, SINR, RSRQ in that order (-91, 13, -11), while the standalone line has
// RSRQ before SINR. Swapped fields would show here as rsrq 13 and sinr -11.
std::string nsa_entry(const std::string& bandwidth) {
  return R"({"type":"servingcell","mode":"NR5G-NSA","band":78,"dl_bandwidth":")" + bandwidth +
         R"(","rsrp":-91,"rsrp_level":31,"rsrq":-11,"rsrq_level":32,"sinr":13,"sinr_level":34})";
}

struct CellsCase {
  const char* label;
  std::string reply;
  std::string cells;
};

TEST(AppendServingCells, Replies) {
  const std::vector<CellsCase> cases = {
      {"LTE", ok(kLte), std::string("[") + kLteEntry + "]"},
      // Unlike the signal report, the state does not matter.
      {"LTE connected",
       ok("+QENG: \"servingcell\",\"CONNECT\",\"LTE\",\"FDD\",262,01,1A2D001,123,1300,3,5,5,9C4B,"
          "-95,-11,-64,12,20,-\r\n"),
       std::string("[") + kLteEntry + "]"},
      {"LTE bandwidth codes 6 and a letter",
       ok("+QENG: \"servingcell\",\"NOCONN\",\"LTE\",\"FDD\",262,01,1A2D001,123,1300,3,6,A,9C4B,"
          "-95,-11,-64,12,20,-\r\n"),
       R"([{"type":"servingcell","mode":"LTE FDD","id":"1A2D001","band":3,"ul_bandwidth":"-",)"
       R"("dl_bandwidth":"-","tx_channel":"9C4B","rsrp":-95,"rsrp_level":11,"rsrq":-11,)"
       R"("rsrq_level":12,"rssi":-64,"rssi_level":13,"sinr":12,"sinr_level":14}])"},
      // The state line has no technology field and gives no entry.
      {"NR5G-NSA", ok(kNsa),
       R"([{"type":"servingcell","mode":"LTE FDD","id":"2A3B10C","band":3,"ul_bandwidth":"20M",)"
       R"("dl_bandwidth":"20M","tx_channel":"9C4B","rsrp":-97,"rsrp_level":11,"rsrq":-10,)"
       R"("rsrq_level":12,"rssi":-66,"rssi_level":13,"sinr":14,"sinr_level":14},)" +
           nsa_entry("100M") + "]"},
      {"NR bandwidth 9", ok(nsa_with_nr_bandwidth("9")), "[" + nsa_entry("70M") + "]"},
      {"NR bandwidth empty", ok(nsa_with_nr_bandwidth("")), "[" + nsa_entry("-") + "]"},
      {"NR5G-SA", ok(kNrSa),
       R"([{"type":"servingcell","mode":"NR5G-SA TDD","id":"1A2D0C001","tx_channel":"636576",)"
       R"("band":78,"dl_bandwidth":"100M","rsrp":-84,"rsrp_level":21,"rsrq":-11,)"
       R"("rsrq_level":22,"sinr":15,"sinr_level":24}])"},
      {"WCDMA", ok(kWcdma),
       R"([{"type":"servingcell","id":"3A4F2B1","mode":"WCDMA","rscp":-85,"rscp_level":45,)"
       R"("ecio":-6,"ecio_level":46}])"},
      {"TDSCDMA", ok(kTdscdma),
       R"([{"type":"servingcell","id":"C4B2","rssi":-72,"rssi_level":53,"rscp":-80,)"
       R"("rscp_level":55}])"},
      {"GSM", ok(kGsm), R"([{"type":"servingcell","id":"2B3C","mode":"GSM"}])"},
      {"unknown technology", ok(kCatM), R"([{"type":"servingcell","id":"1A2D001"}])"},
      {"no line", "\r\nOK\r\n", "[]"},
  };
  for (const CellsCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh array per case is needed because the walk appends to what it is given; entries from
    // the previous case would otherwise stay in front.
    JsonPtr cells(json_array());
    append_serving_cells(c.reply, fake_level, cells.get());
    EXPECT_EQ(dump(cells.get()), c.cells);
  }
}

TEST(AppendNeighbourCells, Technologies) {
  JsonPtr cells(json_array());
  append_neighbour_cells(ok(kNeighbours), cells.get());
  // Five lines give five entries in reply order. LTE neighbours carry the id as a JSON number,
  // whereas serving cells carry it as a string, and the other technologies get no id. CDMA, which
  // has no mode name, leaves just the type.
  EXPECT_EQ(dump(cells.get()),
            R"([{"type":"neighbourcell","id":123,"mode":"LTE"},)"
            R"({"type":"neighbourcell","id":231,"mode":"LTE"},)"
            R"({"type":"neighbourcell","mode":"WCDMA"},{"type":"neighbourcell","mode":"GSM"},)"
            R"({"type":"neighbourcell"}])");
}

TEST(BandwidthNames, Codes) {
  const std::vector<std::pair<char, std::string>> lte = {
      {'0', "1.4M"}, {'3', "10M"}, {'5', "20M"}, {'6', "-"}, {'A', "-"}, {'\0', "-"}};
  for (const auto& [code, name] : lte) EXPECT_EQ(lte_bandwidth_name(code), name) << code;

  // NR codes are text because they reach two digits; reading just the first character would turn
  // 12 into the name for 1. The widths do not rise with the codes: 14 is 400M but 15 is 10M, so a
  // name cannot be computed from its neighbours.
  const std::vector<std::pair<std::string, std::string>> nr = {
      {"0", "5M"},    {"9", "70M"},  {"10", "80M"}, {"12", "100M"},
      {"14", "400M"}, {"15", "10M"}, {"", "-"},     {"x", "-"}};
  for (const auto& [code, name] : nr) EXPECT_EQ(nr_bandwidth_name(code), name) << code;

  EXPECT_EQ(nr_scs_khz("0"), 15);
  EXPECT_EQ(nr_scs_khz("1"), 30);
  EXPECT_EQ(nr_scs_khz("3"), 120);
  // The spacings checked above are 15 * 2^code, giving 120 for 3. Code 4 does not continue to 240:
  // it yields 0, the same as an empty field, so 0 means that the spacing is unknown.
  EXPECT_EQ(nr_scs_khz("4"), 0);
  EXPECT_EQ(nr_scs_khz(""), 0);
}

// Written without spaces to match dump. The same bands in the same order appear, joined by colons,
// in the EM120 and EM160 default plans that quectel_settings_test.cpp expects; kNrBands
// corresponds to the RM520N plan there.
const char kLteBands[] =
    "[1,2,3,4,5,7,8,12,13,14,17,18,19,20,25,26,28,29,30,32,34,38,39,40,41,42,43,46,48,66,71]";
const char kNrBands[] =
    "[1,2,3,5,7,8,12,13,14,18,20,25,26,28,29,30,38,40,41,48,66,70,71,75,76,77,78,79]";

TEST(GetBandList, RecordsWhoseNameIsAPrefix) {
  // A shortened name must not select a longer record: "NR" begins both NR-SA and NR-NSA yet yields
  // an empty array, and so does the empty text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LTE", kLteBands}, {"NR-SA", kNrBands}, {"NR-NSA", kNrBands}, {"NR", "[]"}, {"", "[]"}};
  for (const auto& [technology, bands] : cases) {
    JsonPtr list(json_array());
    get_band_list(technology, list.get());
    EXPECT_EQ(dump(list.get()), bands) << technology;
  }
}

TEST(ParseAtiRevision, Replies) {
  // The text after the colon is kept as it stands, with the leading space and the trailing CR.
  // default_band_command is tested with strings of this same shape, so trimming here would change
  // what it receives.
  EXPECT_EQ(parse_ati_revision("\r\nQuectel\r\nRM520N-GL\r\nRevision: RM520NGLAAR03A03M4G\r\n\r\n"
                               "OK\r\n"),
            " RM520NGLAAR03A03M4G\r");
  // An overlong revision is cut, not refused: the result is one space plus 62 letters, 63
  // characters of the 81 supplied. The missing line end does not prevent a result either.
  EXPECT_EQ(parse_ati_revision("\r\nRevision: " + std::string(80, 'R')), " " + std::string(62, 'R'));
  EXPECT_FALSE(parse_ati_revision("\r\nQuectel\r\nEC25\r\n\r\nOK\r\n"));
}

// ---- the slots against the simulated modem ------------------------------------------------

const char kBus[] = "1-1.2";
const char kServing[] = "AT+QENG=\"servingcell\"";
const char kNeighbour[] = "AT+QENG=\"neighbourcell\"";

TEST(QuectelGetCellsInfo, ServingThenNeighboursWithLevels) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_reply(kServing, ok(kLte));
  s.sim.set_reply(kNeighbour, ok("+QENG: \"neighbourcell intra\",\"LTE\",1300,123,-11,-95,-64,12,"
                                 "36,6,62,6,40\r\n"));
  JsonPtr cells(json_array());
  EXPECT_EQ(quectel_get_cells_info(kBus, modem_EC25, cells.get()), 0);
  // These levels come from the slot's own rating and not from fake_level: -95 rates 4 as RSRP,
  // while -11 rates 2 as RSRQ.
  EXPECT_EQ(dump(cells.get()),
            R"([{"type":"servingcell","mode":"LTE FDD","id":"1A2D001","band":3,)"
            R"("ul_bandwidth":"20M","dl_bandwidth":"20M","tx_channel":"9C4B","rsrp":-95,)"
            R"("rsrp_level":4,"rsrq":-11,"rsrq_level":2,"rssi":-64,"rssi_level":4,"sinr":12,)"
            R"("sinr_level":4},{"type":"neighbourcell","id":123,"mode":"LTE"}])");
  EXPECT_EQ(s.sim.received_commands(), (std::vector<std::string>{kServing, kNeighbour}));
}

TEST(QuectelGetCellsInfo, EachHalfFailsAlone) {
  tarn_test::Ec25Sandbox s;
  s.sim.set_reply(kServing, "\r\nERROR\r\n");
  s.sim.set_reply(kNeighbour, ok("+QENG: \"neighbourcell\",\"GSM\",262,01,5A1,2B3D,22,62,-75\r\n"));
  JsonPtr cells(json_array());
  // One refused query does not fail the slot. It returns 0 with whatever the other query gave, so
  // the code alone does not tell a caller that half is missing.
  EXPECT_EQ(quectel_get_cells_info(kBus, modem_EC25, cells.get()), 0);
  EXPECT_EQ(dump(cells.get()), R"([{"type":"neighbourcell","mode":"GSM"}])");

  s.sim.set_reply(kServing, ok(kGsm));
  s.sim.set_reply(kNeighbour, "\r\nERROR\r\n");
  cells.reset(json_array());
  EXPECT_EQ(quectel_get_cells_info(kBus, modem_EC25, cells.get()), 0);
  EXPECT_EQ(dump(cells.get()), R"([{"type":"servingcell","id":"2B3C","mode":"GSM"}])");
}

TEST(QuectelGetCellsInfo, NoPortSendsNothing) {
  tarn_test::Ec25Sandbox s;
  JsonPtr cells(json_array());
  EXPECT_EQ(quectel_get_cells_info("1-1.9", modem_EC25, cells.get()), -2);
  EXPECT_EQ(dump(cells.get()), "[]");
  EXPECT_TRUE(s.sim.received_commands().empty());
}

TEST(QuectelGetBandInfo, ModelText) {
  const std::string lte_only = std::string(R"({"LTE":)") + kLteBands + "}";
  const std::string with_nr = std::string(R"({"LTE":)") + kLteBands + R"(,"NR-SA":)" + kNrBands +
                              R"(,"NR-NSA":)" + kNrBands + "}";
  tarn_test::Ec25Sandbox s;
  const char kName[] = "/tmp/usbnode/1-1.2/modem/name";

  // The cached name answers without a command.
  s.box.write(kName, "RM520NGLAAR03A03M4G");
  JsonPtr info(json_object());
  // The record passed is the EC25 throughout, yet the answer follows the model text: an RM520N
  // name adds both NR lists.
  EXPECT_EQ(quectel_get_band_info(kBus, &modem_EC25, info.get()), 0);
  EXPECT_EQ(dump(info.get()), with_nr);
  EXPECT_TRUE(s.sim.received_commands().empty());

  s.box.write(kName, "EC25EFAR06A06M4G");
  info.reset(json_object());
  EXPECT_EQ(quectel_get_band_info(kBus, &modem_EC25, info.get()), 0);
  EXPECT_EQ(dump(info.get()), lte_only);

  // Without the cache, ATI's revision decides.
  s.box.remove(kName);
  s.sim.set_reply("ATI", "\r\nQuectel\r\nRM520N-GL\r\nRevision: RM520NGLAAR03A03M4G\r\n\r\nOK\r\n");
  info.reset(json_object());
  EXPECT_EQ(quectel_get_band_info(kBus, &modem_EC25, info.get()), 0);
  EXPECT_EQ(dump(info.get()), with_nr);
  // The log was not cleared since the start, so this one ATI also proves that the two cached
  // lookups sent nothing.
  EXPECT_EQ(s.sim.received_commands(), std::vector<std::string>{"ATI"});

  s.sim.set_reply("ATI", "\r\nERROR\r\n");
  info.reset(json_object());
  // When neither the cache nor ATI names a model, the call still succeeds and falls back to the
  // LTE list alone.
  EXPECT_EQ(quectel_get_band_info(kBus, &modem_EC25, info.get()), 0);
  EXPECT_EQ(dump(info.get()), lte_only);
}

TEST(QuectelGetBandInfo, NoRecordOrNoPortSetsNothing) {
  tarn_test::Ec25Sandbox s;
  JsonPtr info(json_object());
  EXPECT_EQ(quectel_get_band_info(kBus, nullptr, info.get()), -1);
  // Unlike quectel_get_cells_info, which gives -2 for this bus, a missing port is -1 here, the
  // same code as a missing record.
  EXPECT_EQ(quectel_get_band_info("1-1.9", &modem_EC25, info.get()), -1);
  EXPECT_EQ(dump(info.get()), "{}");
  EXPECT_TRUE(s.sim.received_commands().empty());
}

}  // namespace
