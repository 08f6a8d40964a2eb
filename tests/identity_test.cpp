// Identity and SIM queries: the reply parsers over module replies, then the slot functions
// against the simulator with their cache under /tmp/usbnode/<bus>/modem/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "modem/common/identity.h"
#include "modem/common/parsers.h"
#include "modem/modem_table.h"
#include "platform/json.h"
#include "support/sandbox.h"

namespace {

using tarn_test::Ec25Sandbox;
using tarn_test::Sandbox;
using Commands = std::vector<std::string>;

// Checks modem identity and SIM lookups at two levels. Table-driven cases hand literal replies to
// the parsers and compare both the result code and the output text. The later tests script a
// simulated modem, call the slot functions, then compare the returned value, the commands the
// modem received and the cache files left behind. Each slot test builds its own sandbox, so cache
// files and scripted replies do not carry over between tests. The marker below is preloaded into
// outputs, so a function that writes on a path where it must not is caught even if it writes an
// empty string.
constexpr char kUntouched[] = "<untouched>";

// One row of a parser table: the raw reply with its CR LF framing, and what the parser must return
// and store.
struct TextCase {
  const char* label;
  std::string reply;
  // 0 when the parser accepts the reply, -1 when it refuses it.
  int result;
  std::string value;  // kUntouched when the parser must leave out alone
};

// Parse is a template parameter so that plain functions and lambdas both fit; it must be callable
// as parse(reply, out) and return an int. A failed EXPECT does not stop the loop, so the label is
// what tells which row broke.
template <typename Parse>
void run_cases(const std::vector<TextCase>& cases, Parse parse) {
  for (const TextCase& c : cases) {
    // Set again for every row; otherwise a value stored by one row could hide a missing write in
    // the next.
    std::string out = kUntouched;
    EXPECT_EQ(parse(c.reply, out), c.result) << c.label;
    EXPECT_EQ(out, c.value) << c.label;
  }
}

// The text after a "Model:" or "Revision:" label is the name. The Huawei reply has both, and the
// Model line, which comes first, wins. A bare "EC25" line without a label is not enough.
TEST(IdentityParsers, Ati) {
  run_cases(
      {
          {"EC25", "\r\nQuectel\r\nEC25\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n", 0,
           "EC25EFAR06A06M4G"},
          {"EC25 with echo", "ATI\r\r\nQuectel\r\nEC25\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n",
           0, "EC25EFAR06A06M4G"},
          {"Huawei E3276 Model line first",
           "\r\nManufacturer: huawei\r\nModel: E3276s-150\r\nRevision: 21.436.03.00.00\r\n"
           "IMEI: 861234012345678\r\n\r\nOK\r\n",
           0, "E3276s-150"},
          {"neither label", "\r\nQuectel\r\nEC25\r\n\r\nOK\r\n", -1, kUntouched},
      },
      parse_ati);
}

// Digits are gathered across the whole reply, not taken from one line. With the echo "ATE1+GSN"
// the 1 is counted first, then the first 14 digits of the number, which gives 186769804123456. A
// plain "AT+GSN" echo holds no digit and does no harm.
TEST(IdentityParsers, Gsn) {
  run_cases(
      {
          {"EC25", "\r\n867698041234567\r\n\r\nOK\r\n", 0, "867698041234567"},
          {"EC25 with echo", "AT+GSN\r\r\n867698041234567\r\n\r\nOK\r\n", 0, "867698041234567"},
          {"digits spread over an echo", "ATE1+GSN\r\r\n867698041234567\r\n\r\nOK\r\n", 0,
           "186769804123456"},
          {"14 digits", "\r\n86769804123456\r\n\r\nOK\r\n", -1, kUntouched},
          {"ERROR", "\r\nERROR\r\n", -1, kUntouched},
      },
      parse_gsn);
}

// The version is the text between the first CR LF and the following blank line. It is refused when
// empty, when it runs into "OK", or when it lacks the cached model name.
TEST(IdentityParsers, Qgmr) {
  struct Case {
    const char* label;
    // An empty pattern stands for a missing name cache and turns the name check off.
    std::string reply, pattern;
    int result;
    std::string value;
    size_t room = std::string::npos;  // the caller's buffer less its terminator
  };
  const Case cases[] = {
      {"EM05G, name cached", "\r\nEM05GFAR07A07M1G_01.005.01.005\r\n\r\nOK\r\n", "EM05GFAR07A07M1G",
       0, "EM05GFAR07A07M1G_01.005.01.005"},
      {"with echo", "AT+QGMR\r\r\nEM05GFAR07A07M1G_01.005\r\n\r\nOK\r\n", "", 0,
       "EM05GFAR07A07M1G_01.005"},
      {"other firmware than the cached name", "\r\nRM520NGLAAR03A03M4G\r\n\r\nOK\r\n",
       "EM05GFAR07A07M1G", -1, kUntouched},
      {"no name cache: any answer", "\r\nwhatever 1.0\r\n\r\nOK\r\n", "", 0, "whatever 1.0"},
      {"no blank line: runs into OK", "\r\nEM05GFAR07A07M1G\r\nOK\r\n", "", -1, kUntouched},
      {"empty first line", "\r\n\r\nOK\r\n", "", -1, kUntouched},
      {"no CR LF", "OK", "", -1, kUntouched},
      // The checks look at what the 64-byte buffer holds.
      {"OK only past the buffer", "\r\n" + std::string(63, 'A') + "OK\r\n\r\nOK\r\n", "", 0,
       std::string(63, 'A'), 63},
      {"cached name only past the buffer",
       "\r\n" + std::string(60, 'A') + "EM05GFAR07A07M1G\r\n\r\nOK\r\n", "EM05GFAR07A07M1G", -1,
       kUntouched, 63},
  };
  // The last two rows show that the cut to room comes before the checks. 63 letters A fill the
  // room, so the "OK" glued behind them is not seen and the row passes. With 60 letters only "EM0"
  // of the cached name fits, so the name is not found and the row fails.
  for (const Case& c : cases) {
    std::string out = kUntouched;
    EXPECT_EQ(parse_qgmr(c.reply, c.pattern, out, c.room), c.result) << c.label;
    EXPECT_EQ(out, c.value) << c.label;
  }
}

// The parser returns the SIM state itself: 3 for ready, 2 for PIN wanted, 5 for PUK wanted, and -1
// when the reply settles nothing. "SIM PIN2" must not match as "SIM PIN", and READY counts only
// with the final OK.
TEST(IdentityParsers, CpinRead) {
  const struct {
    const char* label;
    const char* reply;
    int state;
  } cases[] = {
      {"ready", "\r\n+CPIN: READY\r\n\r\nOK\r\n", 3},
      {"PIN", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", 2},
      {"PUK", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", 5},
      {"PIN2 is no answer", "\r\n+CPIN: SIM PIN2\r\n\r\nOK\r\n", -1},
      {"no SIM", "\r\n+CME ERROR: 10\r\n", -1},
      {"ready without OK", "\r\n+CPIN: READY\r\n", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cpin_read(c.reply), c.state) << c.label;
}

TEST(IdentityParsers, FirstDigitRun) {
  // Binds the wanted length, 15 digits for an IMSI, so that the parser fits the two-argument shape
  // run_cases calls.
  auto imsi = [](const std::string& r, std::string& out) {
    return parse_first_digit_run(r, 15, out);
  };
  // Only the first run of digits is judged, and its length must match exactly. In the third row
  // the 14-digit run comes first, so the reply is refused without trying the 16-digit run after
  // it.
  run_cases(
      {
          {"EC25 IMSI on its own line", "\r\n262011234567890\r\n\r\nOK\r\n", 0, "262011234567890"},
          {"with echo", "AT+CIMI\r\r\n262011234567890\r\n\r\nOK\r\n", 0, "262011234567890"},
          {"14 digits before a longer run", "\r\n26201123456789\r\n2620112345678901\r\n\r\nOK\r\n",
           -1, kUntouched},
          {"no digits", "\r\nERROR\r\n", -1, kUntouched},
      },
      imsi);
  // An ICCID is either 20 digits, or 19 digits followed by F or f as padding, which is dropped
  // from the result. 19 digits followed by a line end or by another letter such as E are refused,
  // and so are 18 digits with the pad.
  run_cases(
      {
          {"EC25 +ICCID", "\r\n+ICCID: 89490200001234567890\r\n\r\nOK\r\n", 0,
           "89490200001234567890"},
          {"+QCCID with echo", "AT+QCCID\r\r\n+QCCID: 89490200001234567890\r\n\r\nOK\r\n", 0,
           "89490200001234567890"},
          {"19 digits padded with F", "\r\n+ICCID: 8949020000123456789F\r\n\r\nOK\r\n", 0,
           "8949020000123456789"},
          {"+QCCID, 19 digits padded with f", "\r\n+QCCID: 8949020000123456789f\r\n\r\nOK\r\n",
           0, "8949020000123456789"},
          {"18 digits and F", "\r\n+QCCID: 898600123456789012F\r\n\r\nOK\r\n", -1,
           kUntouched},
          {"19 digits without the pad", "\r\n+ICCID: 8949020000123456789\r\n\r\nOK\r\n", -1,
           kUntouched},
          {"19 digits and another letter", "\r\n+ICCID: 8949020000123456789E\r\n\r\nOK\r\n", -1,
           kUntouched},
          {"no digits", "\r\n+CME ERROR: 10\r\n", -1, kUntouched},
      },
      parse_iccid);
}

// The number is the quoted text after the first comma, without a leading plus sign and cut to 20
// characters. The parser takes a short number such as "112"; turning it down is left to the phone
// number query, tested further below.
TEST(IdentityParsers, Cnum) {
  run_cases(
      {
          {"plus sign", "\r\n+CNUM: \"\",\"+4917612345678\",145\r\n\r\nOK\r\n", 0, "4917612345678"},
          {"national", "\r\n+CNUM: \"Voice\",\"017612345678\",129\r\n\r\nOK\r\n", 0,
           "017612345678"},
          {"empty number", "\r\n+CNUM: \"\",\"\",145\r\n\r\nOK\r\n", -1, kUntouched},
          {"three digits", "\r\n+CNUM: \"\",\"112\",129\r\n\r\nOK\r\n", 0, "112"},
          {"cut to 20 digits", "\r\n+CNUM: \"\",\"1234567890123456789012\",129\r\n\r\nOK\r\n", 0,
           "12345678901234567890"},
          {"no comma", "\r\nOK\r\n", -1, kUntouched},
      },
      parse_cnum);
}

// The operator name is whatever stands between the quotes, blanks included. A missing closing
// quote or an empty name is a refusal, not an empty result.
TEST(IdentityParsers, CopsRead) {
  run_cases(
      {
          {"EC25", "\r\n+COPS: 0,0,\"Vodafone.de\",7\r\n\r\nOK\r\n", 0, "Vodafone.de"},
          {"inner blanks", "\r\n+COPS: 0,0,\"Telekom.de Test Net\",7\r\n\r\nOK\r\n", 0,
           "Telekom.de Test Net"},
          {"not registered", "\r\n+COPS: 0\r\n\r\nOK\r\n", -1, kUntouched},
          {"one quote", "\r\n+COPS: 0,0,\"Vodafone\r\n\r\nOK\r\n", -1, kUntouched},
          {"empty name", "\r\n+COPS: 0,0,\"\",7\r\n\r\nOK\r\n", -1, kUntouched},
      },
      parse_cops_read);
}

// Each pair of hex digits becomes one byte, so "4e2d5" gives 4e 2d and the lone 5 is dropped. The
// first expected value is built with an explicit length because its zero bytes would otherwise end
// the literal at once.
TEST(IdentityParsers, HexAndUtf8) {
  run_cases(
      {
          {"five letters", "00540065006C0065", 0, std::string("\0T\0e\0l\0e", 8)},
          {"lower case, odd digit ignored", "4e2d5", 0, "\x4e\x2d"},
          {"not hex", "00G1", -1, kUntouched},
      },
      parse_hex_bytes);
  // "中国" is two three-byte characters.
  EXPECT_EQ(utf8_prefix("\xe4\xb8\xad\xe5\x9b\xbd", 5), "\xe4\xb8\xad");
  // The limit counts bytes, but a character is never split: 5 bytes leave room for only the first
  // three-byte character, while 6 hold both. For ASCII text the limit is also the number of
  // characters.
  EXPECT_EQ(utf8_prefix("\xe4\xb8\xad\xe5\x9b\xbd", 6), "\xe4\xb8\xad\xe5\x9b\xbd");
  EXPECT_EQ(utf8_prefix("Vodafone.de", 4), "Voda");
}

// --- slot functions against the simulator -------------------------------------------------

const std::string kEc25 = "1-1.2";
// The cache directory of the port named in kEc25; the two must name the same port, or the cache
// checks would look in the wrong place.
const std::string kModemDir = "/tmp/usbnode/1-1.2/modem";

// Permission bits of a path inside the sandbox, with the file type masked off so they compare
// directly with an octal mode. A path that cannot be examined gives 0, which differs from the mode
// expected below.
mode_t mode_of(const Sandbox& box, const std::string& router_path) {
  struct stat st {};
  if (stat(box.path(router_path).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// With the device node gone, only the cache file can supply the number, and the empty command list
// shows that the modem was not asked.
TEST(ImeiQuery, CacheAnswersWithModemUnplugged) {
  Ec25Sandbox s;
  s.box.write(kModemDir + "/imei", "867698041234567");
  s.box.remove("/tmp/usbnode/1-1.2/node");
  std::string imei;
  EXPECT_EQ(common_get_modem_imei(kEc25, modem_EC25, imei), 0);
  EXPECT_EQ(imei, "867698041234567");
  EXPECT_EQ(s.sim.received_commands(), Commands{});
}

// Echo is on to show that the echoed command does not get into the value or into the cache file,
// which must hold the bare digits without a line end.
TEST(ImeiQuery, AskedOnceThenCachedExactly) {
  Ec25Sandbox s;
  s.sim.set_echo(true);
  s.sim.set_reply("AT+GSN", "\r\n867698041234567\r\n\r\nOK\r\n");
  std::string imei;
  EXPECT_EQ(common_get_modem_imei(kEc25, modem_EC25, imei), 0);
  EXPECT_EQ(imei, "867698041234567");
  EXPECT_EQ(s.box.read(kModemDir + "/imei"), "867698041234567");
  EXPECT_EQ(mode_of(s.box, kModemDir), 0751u);

  // The second call uses a fresh string, so its value cannot be left over from the first. The
  // command list still holds one AT+GSN, which proves that the cache answered.
  std::string again;
  EXPECT_EQ(common_get_modem_imei(kEc25, modem_EC25, again), 0);
  EXPECT_EQ(again, "867698041234567");
  EXPECT_EQ(s.sim.received_commands(), Commands{"AT+GSN"});
}

// Ten digits are too few for an IMEI. A refused reply is asked for again, three times in all, and
// must leave neither an output nor a cache file that later calls would believe.
TEST(ImeiQuery, ThreeTriesThenFailure) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+GSN", "\r\n8676980412\r\n\r\nOK\r\n");
  std::string imei = kUntouched;
  EXPECT_EQ(common_get_modem_imei(kEc25, modem_EC25, imei), -1);
  EXPECT_EQ(imei, kUntouched);
  // The extra parentheses keep the preprocessor from reading the commas in the braces as
  // separators between macro arguments.
  EXPECT_EQ(s.sim.received_commands(), (Commands{"AT+GSN", "AT+GSN", "AT+GSN"}));
  EXPECT_FALSE(s.box.exists(kModemDir + "/imei"));
}

// The modem's own text is used only when it is longer than the name in the modem table.
// "EC25EFAR06A06M4G" has 16 characters against 4 in "EC25", so the first answer is accepted and
// cached.
TEST(NameQuery, RevisionLongerThanRecordNameIsCached) {
  Ec25Sandbox s;
  s.sim.set_reply("ATI", "\r\nQuectel\r\nEC25\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n");
  JsonPtr obj(json_object());
  EXPECT_EQ(get_modem_name(kEc25, modem_EC25, obj.get()), 0);
  JsonText text(json_dumps(obj.get(), 0));
  EXPECT_STREQ(text.get(), "{\"name\": \"EC25EFAR06A06M4G\"}");
  EXPECT_EQ(s.box.read(kModemDir + "/name"), "EC25EFAR06A06M4G");
  EXPECT_EQ(s.sim.received_commands(), Commands{"ATI"});
}

// "EC25" is no longer than the table's own name, so all three tries are refused. The common
// function reports the failure, while get_modem_name covers it by answering with the table name.
TEST(NameQuery, RevisionNotLongerThanRecordNameFallsBackToRecord) {
  Ec25Sandbox s;
  s.sim.set_reply("ATI", "\r\nQuectel\r\nEC25\r\nRevision: EC25\r\n\r\nOK\r\n");
  std::string name;
  EXPECT_EQ(common_get_modem_name(kEc25, modem_EC25, name), -1);
  EXPECT_EQ(s.sim.received_commands(), (Commands{"ATI", "ATI", "ATI"}));

  // The refused text stays in the output.
  EXPECT_EQ(name, "EC25");

  // The fallback name still counts as success, but it is not cached, so a later call can still get
  // the full revision from the modem.
  JsonPtr obj(json_object());
  EXPECT_EQ(get_modem_name(kEc25, modem_EC25, obj.get()), 0);
  JsonText text(json_dumps(obj.get(), 0));
  EXPECT_STREQ(text.get(), "{\"name\": \"EC25\"}");
  EXPECT_FALSE(s.box.exists(kModemDir + "/name"));
}

// What the last try leaves in the output: a refused text stays, a reply without a label
// empties it, a failed exchange leaves it.
TEST(NameQuery, OutputAfterRefusedTries) {
  const struct {
    const char* label;
    std::vector<std::string> replies;  // one per try
    std::string name;
  } rows[] = {
      {"too short each time", {"\r\nRevision: EC2\r\n\r\nOK\r\n"}, "EC2"},
      {"no label after a short text",
       {"\r\nRevision: EC2\r\n\r\nOK\r\n", "\r\nRevision: EC2\r\n\r\nOK\r\n",
        "\r\nQuectel\r\n\r\nOK\r\n"},
       ""},
      {"a short text, then no final OK",
       {"\r\nRevision: EC2\r\n\r\nOK\r\n", "\r\nRevision: EC25EF\r\n\r\nERROR\r\n"},
       "EC2"},
  };
  // In the last row "EC25EF" would be long enough, but its reply ends in ERROR, so the text is not
  // read and "EC2" from the try before remains. Callers must therefore go by the result code, not
  // by whether the name is empty.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    Ec25Sandbox s;
    s.sim.set_replies("ATI", row.replies);
    std::string name = kUntouched;
    EXPECT_EQ(common_get_modem_name(kEc25, modem_EC25, name), -1);
    EXPECT_EQ(name, row.name);
  }
}

// The cached name guards the version: a reply that does not contain it is refused on all three
// tries.
TEST(VersionQuery, CheckedAgainstCachedName) {
  Ec25Sandbox s;
  s.box.write(kModemDir + "/name", "EM05GFAR07A07M1G");
  s.sim.set_reply("AT+QGMR", "\r\nRM520NGLAAR03A03M4G\r\n\r\nOK\r\n");
  std::string version = kUntouched;
  EXPECT_EQ(common_get_modem_version(kEc25, modem_EM05G, version), -1);
  EXPECT_EQ(version, kUntouched);
  EXPECT_EQ(s.sim.received_commands(), (Commands{"AT+QGMR", "AT+QGMR", "AT+QGMR"}));

  // Without the name file the very same reply is accepted and cached, which shows that the name
  // check alone caused the refusal.
  s.box.remove(kModemDir + "/name");
  EXPECT_EQ(common_get_modem_version(kEc25, modem_EM05G, version), 0);
  EXPECT_EQ(version, "RM520NGLAAR03A03M4G");
  EXPECT_EQ(s.box.read(kModemDir + "/version"), "RM520NGLAAR03A03M4G");
}

TEST(SimStatusQuery, ReadyAtOnce) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n");
  EXPECT_EQ(common_get_sim_status(kEc25, modem_EC25), 3);
  EXPECT_EQ(s.sim.received_commands(), Commands{"AT+CPIN?"});
}

// A SIM error is asked about five times before state 4 is reported. The lower time bound proves
// that there are pauses between the tries; the upper one is loose so that a slow machine does not
// fail the test.
TEST(SimStatusQuery, ErrorFiveTimesTakesHalfASecond) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+CPIN?", "\r\n+CME ERROR: 10\r\n");
  // A steady clock, because a change of the system time during the test must not distort the
  // measured span.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(common_get_sim_status(kEc25, modem_EC25), 4);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.sim.received_commands().size(), 5u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
}

// The MCC is the first three digits of the IMSI and the MNC the next three: 262011234567890 gives
// 262 and 011. The MNC is taken as three digits even for a network that uses two.
TEST(ImsiQuery, CachedAndTheBaseOfMccMnc) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+CIMI", "\r\n262011234567890\r\n\r\nOK\r\n");
  std::string mcc, mnc;
  EXPECT_EQ(common_get_sim_mcc_mnc(kEc25, modem_EC25, mcc, mnc), 0);
  EXPECT_EQ(mcc + "/" + mnc, "262/011");
  EXPECT_EQ(s.box.read(kModemDir + "/imsi"), "262011234567890");

  // The IMSI is in the cache by now, yet a reply that was received and refused gives -1. The cache
  // must not cover for a bad answer.
  s.sim.set_reply("AT+CIMI", "\r\n26201123456789\r\n2620112345678901\r\n\r\nOK\r\n");
  std::string imsi = kUntouched;
  EXPECT_EQ(common_get_sim_imsi(kEc25, modem_EC25, imsi), -1);
  EXPECT_EQ(imsi, kUntouched);
}

// The padded form is complete after the first command, so AT+QCCID is not sent, and the cache
// holds the number without its F.
TEST(IccidQuery, NineteenDigitsPaddedWithFAreTheIccid) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+ICCID", "\r\n+ICCID: 8949020000123456789F\r\n\r\nOK\r\n");
  std::string iccid = kUntouched;
  EXPECT_EQ(common_get_sim_iccid(kEc25, modem_EC25, iccid), 0);
  EXPECT_EQ(iccid, "8949020000123456789");
  EXPECT_EQ(s.box.read(kModemDir + "/iccid"), "8949020000123456789");
  EXPECT_EQ(s.sim.received_commands(), Commands{"AT+ICCID"});
}

// A refused answer to AT+ICCID leads to one attempt with AT+QCCID. Each command is sent once;
// there is no repeat as with the IMEI.
TEST(IccidQuery, EighteenDigitsFailBothCommands) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+ICCID", "\r\n+ICCID: 894902000012345678F\r\n\r\nOK\r\n");
  s.sim.set_reply("AT+QCCID", "\r\n+QCCID: 894902000012345678F\r\n\r\nOK\r\n");
  std::string iccid = kUntouched;
  EXPECT_EQ(common_get_sim_iccid(kEc25, modem_EC25, iccid), -1);
  EXPECT_EQ(iccid, kUntouched);
  EXPECT_EQ(s.sim.received_commands(), (Commands{"AT+ICCID", "AT+QCCID"}));
}

// Only AT+QCCID has a scripted answer here, so the number returned and cached must come from the
// second command.
TEST(IccidQuery, SecondCommandAnswersAndIsCached) {
  Ec25Sandbox s;
  s.sim.set_echo(true);
  s.sim.set_reply("AT+QCCID", "\r\n+QCCID: 89490200001234567890\r\n\r\nOK\r\n");
  std::string iccid;
  EXPECT_EQ(common_get_sim_iccid(kEc25, modem_EC25, iccid), 0);
  EXPECT_EQ(iccid, "89490200001234567890");
  EXPECT_EQ(s.box.read(kModemDir + "/iccid"), "89490200001234567890");
}

// Silence is treated differently from a refused answer: the cached number is returned at once, and
// the second command is not tried on a channel that does not respond.
TEST(IccidQuery, ChannelFailureAnswersFromCacheWithoutSecondCommand) {
  Ec25Sandbox s;
  s.box.write(kModemDir + "/iccid", "89490200001234567890");
  s.sim.set_silent("AT+ICCID");
  std::string iccid;
  EXPECT_EQ(common_get_sim_iccid(kEc25, modem_EC25, iccid), 0);
  EXPECT_EQ(iccid, "89490200001234567890");
  EXPECT_EQ(s.sim.received_commands(), Commands{"AT+ICCID"});
}

// A number of three digits is taken as unusable and replaced by the cached one, or fails if there
// is none. An empty number and an ERROR reply fail even with a cached number present.
TEST(PhoneNumberQuery, Cases) {
  struct Case {
    const char* label;
    const char* reply;
    const char* cached;  // nullptr: no cache file
    int result;
    std::string number;
    // The file's content after the call; empty for the row that must not create one.
    std::string cache_after;
  };
  const Case cases[] = {
      {"plus sign dropped, cached", "\r\n+CNUM: \"\",\"+4917612345678\",145\r\n\r\nOK\r\n",
       nullptr, 0, "4917612345678", "4917612345678"},
      {"empty number", "\r\n+CNUM: \"\",\"\",145\r\n\r\nOK\r\n", "4917612345678", -1, kUntouched,
       "4917612345678"},
      {"three digits: the cache", "\r\n+CNUM: \"\",\"112\",129\r\n\r\nOK\r\n", "4917612345678", 0,
       "4917612345678", "4917612345678"},
      {"three digits, no cache", "\r\n+CNUM: \"\",\"112\",129\r\n\r\nOK\r\n", nullptr, -1,
       kUntouched, ""},
      {"ERROR does not fall back", "\r\nERROR\r\n", "4917612345678", -1, kUntouched,
       "4917612345678"},
  };
  // A new sandbox for each row, since a number cached by one row would change the outcome of the
  // next.
  for (const Case& c : cases) {
    Ec25Sandbox s;
    if (c.cached) s.box.write(kModemDir + "/phone_number", c.cached);
    s.sim.set_reply("AT+CNUM", c.reply);
    std::string number = kUntouched;
    EXPECT_EQ(common_get_sim_phone_number(kEc25, modem_EC25, number), c.result) << c.label;
    EXPECT_EQ(number, c.number) << c.label;
    EXPECT_EQ(s.box.read(kModemDir + "/phone_number"), c.cache_after) << c.label;
  }
}

TEST(CarrierQuery, CopsRead) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+COPS?", "\r\n+COPS: 0,0,\"Telekom.de Test Net\",7\r\n\r\nOK\r\n");
  std::string carrier;
  EXPECT_EQ(common_get_carrier(kEc25, modem_EC25, carrier), 0);
  EXPECT_EQ(carrier, "Telekom.de Test Net");
  EXPECT_EQ(s.box.read(kModemDir + "/carrier"), "Telekom.de Test Net");

  // The name cached a moment ago must not be reported once the modem answers that it is not
  // registered.
  s.sim.set_reply("AT+COPS?", "\r\n+COPS: 0\r\n\r\nOK\r\n");
  std::string none = kUntouched;
  EXPECT_EQ(common_get_carrier(kEc25, modem_EC25, none), -1);
  EXPECT_EQ(none, kUntouched);
}

// The cached text has 21 characters and only the first 19 come back, so the final " 2" is lost. A
// longer operator name read from the cache is therefore shortened.
TEST(CarrierQuery, ChannelFailureReadsNineteenBytesOfCache) {
  Ec25Sandbox s;
  s.box.write(kModemDir + "/carrier", "Telekom.de Test Net 2");
  s.sim.set_silent("AT+COPS?");
  std::string carrier;
  EXPECT_EQ(common_get_carrier(kEc25, modem_EC25, carrier), 0);
  EXPECT_EQ(carrier, "Telekom.de Test Net");
}

// This modem sends the operator name as hex digits of UCS-2 text, two bytes per character, high
// byte first. 0054 becomes "T", and 4E2D becomes the three UTF-8 bytes e4 b8 ad. Text that is not
// hex is refused rather than passed through as a name.
TEST(CarrierQuery, E3276Ucs2Hex) {
  struct Case {
    const char* label;
    std::string hex;
    int result;
    std::string name;
  };
  const Case cases[] = {
      {"five ASCII letters", "00540065006C0065006B", 0, "Telek"},
      {"E3276 as shipped", "0076006F006400610066006F006E0065002E00640065", 0, "vodafone.de"},
      {"three-byte characters", "4E2D56FD79FB52A8", 0, "\xe4\xb8\xad\xe5\x9b\xbd\xe7\xa7\xbb\xe5\x8a\xa8"},
      {"not hex", "Telekom", -1, kUntouched},
  };
  for (const Case& c : cases) {
    tarn_test::SandboxOptions options;
    options.modems = {"e3276"};
    // A sandbox with only the E3276, which sits on port 1-1.3, so the query and the cache path
    // below use that port instead of kEc25.
    Sandbox box(options);
    auto& sim = box.start_sim("e3276", {"/dev/ttyUSB1"});
    sim.set_reply("AT^EONS=1", "\r\n^EONS: 1,26202,\"" + c.hex + "\",\"\",0,\"\"\r\n\r\nOK\r\n");
    std::string name = kUntouched;
    EXPECT_EQ(common_get_carrier("1-1.3", modem_E3276, name), c.result) << c.label;
    EXPECT_EQ(name, c.name) << c.label;
    EXPECT_EQ(sim.received_commands(), Commands{"AT^EONS=1"}) << c.label;
    // The cache must hold the converted UTF-8 name, not the hex text. It is compared only for rows
    // that succeed.
    if (c.result == 0) {
      EXPECT_EQ(box.read("/tmp/usbnode/1-1.3/modem/carrier"), c.name) << c.label;
    }
  }
}

// The SIM details are gathered only when the SIM reports ready. Each value comes from its own
// command, and the MCC and MNC are split from the AT+CIMI answer.
TEST(SimInfoDocument, DocumentWhenReady) {
  Ec25Sandbox s;
  s.sim.set_reply("AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n");
  s.sim.set_reply("AT+ICCID", "\r\n+ICCID: 89490200001234567890\r\n\r\nOK\r\n");
  s.sim.set_reply("AT+CIMI", "\r\n262011234567890\r\n\r\nOK\r\n");
  s.sim.set_reply("AT+CNUM", "\r\n+CNUM: \"\",\"+4917612345678\",145\r\n\r\nOK\r\n");
  JsonPtr obj(json_object());
  get_modem_sim_info(kEc25, modem_EC25, obj.get());
  // Sorted keys make the expected text independent of the order in which the members were added.
  JsonText text(json_dumps(obj.get(), JSON_SORT_KEYS));
  EXPECT_STREQ(text.get(),
               "{\"simcard\": {\"iccid\": \"89490200001234567890\", \"mcc\": \"262\", \"mnc\": "
               "\"011\", \"phone_number\": \"4917612345678\"}}");

  // The other replies are still scripted and values were read a moment ago, so the empty object
  // shows that a SIM waiting for its PIN stops the document before any of them is used.
  s.sim.set_reply("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  JsonPtr locked(json_object());
  get_modem_sim_info(kEc25, modem_EC25, locked.get());
  EXPECT_EQ(json_object_size(locked.get()), 0u);
}

// With neither a device node nor a cache file there is nothing to answer from. Unlike the IMEI
// test above, which has a cached value, every query must fail.
TEST(IdentityWithoutDevice, EveryQueryFailsAndWritesNothing) {
  Ec25Sandbox s;
  s.box.remove("/tmp/usbnode/1-1.2/node");
  // One output string is shared by all the calls, so the single comparison at the end catches a
  // write by any of them.
  std::string out = kUntouched, mnc;
  EXPECT_EQ(common_get_modem_name(kEc25, modem_EC25, out), -1);
  EXPECT_EQ(common_get_modem_imei(kEc25, modem_EC25, out), -1);
  EXPECT_EQ(common_get_modem_version(kEc25, modem_EC25, out), -1);
  // A missing device gives -1, not the 4 reported when the modem is there but answers with SIM
  // errors.
  EXPECT_EQ(common_get_sim_status(kEc25, modem_EC25), -1);
  EXPECT_EQ(common_get_sim_imsi(kEc25, modem_EC25, out), -1);
  EXPECT_EQ(common_get_sim_mcc_mnc(kEc25, modem_EC25, out, mnc), -1);
  EXPECT_EQ(common_get_sim_iccid(kEc25, modem_EC25, out), -1);
  EXPECT_EQ(common_get_sim_phone_number(kEc25, modem_EC25, out), -1);
  EXPECT_EQ(common_get_carrier(kEc25, modem_EC25, out), -1);
  EXPECT_EQ(out, kUntouched);
  // Not even the cache directory may be created by queries that found nothing to store.
  EXPECT_FALSE(s.box.exists(kModemDir));
  EXPECT_EQ(s.sim.received_commands(), Commands{});
}

}  // namespace
