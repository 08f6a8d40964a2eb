// The SMS store on the spool tree: decoding message files, listing, the new-message count,
// marking, removal scopes and sending with its outcome wait.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "modem/modem_table.h"
#include "platform/json.h"
#include "sms/spool.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using tarn_test::Ec25Sandbox;
using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::UsbInterface;
using tarn_test::with_modems;

// Each test builds a spool tree in a sandbox, runs one store operation and compares the JSON
// result, the return code or the files left behind. Most go through the RPC program with call();
// some use the store's functions directly to see codes that the RPC answer hides. A message's
// state is the directory it lies in, <role>/<bus>/<name>, so marking is a move and the file list
// is the main evidence. Statuses 0 to 5 stand for incoming, storage, sent, outgoing, checked and
// failed. Sending adds a second party: a thread that plays the gateway and moves the queued file
// on.
constexpr char kSpool[] = "/etc/spool/sms/";

// Compact output without key sorting, so expected strings also fix the order of the keys. A null
// value gives "".
std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_COMPACT));
  return text ? text.get() : "";
}

// Exit status 0 is required even for refused calls, because errors travel as err_code in the JSON.
// Output that doesn't parse becomes "" and fails the caller's comparison.
std::string call(const Sandbox& box, const std::string& method, const std::string& args) {
  RunResult r = box.run({"tarn_modem_rpc", "call", method}, args);
  EXPECT_EQ(0, r.status) << r.err;
  JsonPtr result(json_loads(r.out.c_str(), 0, nullptr));
  return dump(result.get());
}

// Every file under the spool, "<role>/<bus>/<name>", sorted.
std::vector<std::string> spool_files(const Sandbox& box) {
  std::vector<std::string> files;
  fs::path root = box.path(kSpool);
  // Directories are skipped, so an empty one leaves no trace in the result; tests that care about
  // one look at it separately.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  // Directory iteration has no fixed order, and callers compare whole lists.
  std::sort(files.begin(), files.end());
  return files;
}

// Paths are relative to the spool. Every file gets the same text with a sender, enough to count as
// a readable message.
void put(Sandbox& box, const std::vector<std::string>& files) {
  for (const std::string& f : files) box.write(kSpool + f, "From: 4917012345\n\nhi");
}

// The file is written only to bring its directory into being, then removed so that the directory
// stays behind empty.
void make_dir(Sandbox& box, const std::string& spool_dir) {
  box.write(kSpool + spool_dir + "/x", "");
  box.remove(kSpool + spool_dir + "/x");
}

// High byte first: 0x041C becomes 04 1C. Units are not checked, so callers can build surrogate
// pairs as well as broken ones.
std::string utf16be(std::initializer_list<uint16_t> units) {
  std::string bytes;
  for (uint16_t u : units) {
    bytes += static_cast<char>(u >> 8);
    bytes += static_cast<char>(u & 0xFF);
  }
  return bytes;
}

// Headers as smsd 3.1.21 writes them for a received message.
std::string received(const std::string& toa, const std::string& alphabet, int length) {
  // Length is whatever the caller passes, not the size of the body, so a case can announce less
  // than it appends.
  return "From: 491721234567\nFrom_TOA: " + toa + "\nFrom_SMSC: 491710760000\n" +
         "Sent: 24-05-17 12:34:56\nReceived: 24-05-17 12:35:02\nSubject: GMS1\nModem: GMS1\n" +
         "IMSI: 262011234567890\nIMEI: 866758041234567\nReport: no\nAlphabet: " + alphabet +
         "\nLength: " + std::to_string(length) + "\n\n";
}

// The word "international" contains "national", so this value must give type 0 although a plain
// search for "national" would match it too.
const std::string kIntl = "91 international, ISDN/telephone";

TEST(SmsDecode, MessageFilesAsJson) {
  // Keys in the order of the header lines: From, From_TOA, Sent.
  const std::string head = R"({"phone_number":"491721234567",)";
  const std::string date = R"("date":"24-05-17 12:34:56",)";
  struct Case {
    const char* what;
    std::string content;
    std::string expected;
  };
  // For UCS-2 the decoder reads 3 x Length bytes. Length 5 gives 15 bytes, which is seven whole
  // units and an odd byte: "Hallo W". Length 3 gives 9 bytes: "Hi ", the first half of the emoji's
  // pair and one stray byte, so the text ends before the emoji. The type comes from From_TOA: 0
  // international, 1 national, 2 neither.
  const Case cases[] = {
      {"7-bit, international", received(kIntl, "ISO", 5) + "Hello",
       head + R"("type":0,)" + date + R"("body":"Hello","name":"GMS1.5HePZn"})"},
      {"national", received("A1 national, ISDN/telephone", "ISO", 2) + "Hi",
       head + R"("type":1,)" + date + R"("body":"Hi","name":"GMS1.5HePZn"})"},
      {"neither word", received("D0 alphanumeric", "ISO", 2) + "Hi",
       head + R"("type":2,)" + date + R"("body":"Hi","name":"GMS1.5HePZn"})"},
      {"ISO-8859-15 body", received(kIntl, "ISO", 7) + "Caf\xE9 5\xA4",
       head + R"("type":0,)" + date + R"("body":"Café 5€","name":"GMS1.5HePZn"})"},
      {"UCS-2 converted from 3 x Length bytes",
       received(kIntl, "UCS2", 5) + utf16be({'H', 'a', 'l', 'l', 'o', ' ', 'W', 'e', 'l', 't'}),
       head + R"("type":0,)" + date + R"("body":"Hallo W","name":"GMS1.5HePZn"})"},
      {"UCS-2 outside Latin-1, emoji as a surrogate pair",
       received(kIntl, "UCS2", 5) + utf16be({0x041C, 0x0438, 0x0440, 0xD83D, 0xDE00}),
       head + R"("type":0,)" + date + R"("body":"Мир😀","name":"GMS1.5HePZn"})"},
      {"UCS-2 pair cut by Length keeps the text before it",
       received(kIntl, "UCS2", 3) + utf16be({'H', 'i', ' ', 0xD83D, 0xDE00}),
       head + R"("type":0,)" + date + R"("body":"Hi ","name":"GMS1.5HePZn"})"},
      {"UCS-2 stray surrogate replaced", received(kIntl, "UCS2", 3) + utf16be({'a', 0xDE00, 'b'}),
       head + R"("type":0,)" + date + R"("body":"a�b","name":"GMS1.5HePZn"})"},
      {"invalid UTF-8 replaced", received(kIntl, "UTF-8", 4) + "ok\xFF!",
       head + R"("type":0,)" + date + R"("body":"ok�!","name":"GMS1.5HePZn"})"},
      {"written by send_sms", "To: 12345\nTo_TOA: National\nAlphabet: UTF-8\n\nHi\nthere",
       R"({"phone_number":"12345","body":"Hi\nthere","name":"GMS1.5HePZn"})"},
      {"no empty line: no body", "From: 12345\nSent: 24-05-17 12:34:56\n",
       R"({"phone_number":"12345","date":"24-05-17 12:34:56","body":"","name":"GMS1.5HePZn"})"},
      {"keys in the file's order, a repeated line keeps its first place",
       "Sent: 24-05-17 12:34:56\nFrom_TOA: A1 national\nFrom: 12345\nSent: 24-05-18 08:00:00\n\nx",
       R"({"date":"24-05-18 08:00:00","type":1,"phone_number":"12345","body":"x",)"
       R"("name":"GMS1.5HePZn"})"},
      {"body cut at 2047 bytes", "\n" + std::string(3000, 'a'),
       R"({"body":")" + std::string(2047, 'a') + R"(","name":"GMS1.5HePZn"})"},
  };
  Sandbox box;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same path is overwritten for each case, which keeps "name", the last part of the path,
    // constant.
    box.write("/etc/spool/sms/incoming/1-1.2/GMS1.5HePZn", c.content);
    JsonPtr message(json_object());
    EXPECT_EQ(0, decode_sms_from_file("/etc/spool/sms/incoming/1-1.2/GMS1.5HePZn", message.get()));
    EXPECT_EQ(c.expected, dump(message.get()));
  }
  JsonPtr untouched(json_object());
  // A file that can't be opened returns -1 and adds no keys to the caller's object.
  EXPECT_EQ(-1, decode_sms_from_file("/etc/spool/sms/incoming/1-1.2/GMS1.none", untouched.get()));
  EXPECT_EQ("{}", dump(untouched.get()));
}

TEST(SmsList, MessagesOfEveryDirectoryInStatusOrder) {
  Sandbox box({"ec25"});
  // Written first but expected last: the list follows the status number, not the order of
  // creation.
  box.write("/etc/spool/sms/failed/1-1.2/GMS_dddddd", "To: +4912345\nAlphabet: UTF-8\n\nlost");
  box.write("/etc/spool/sms/incoming/1-1.2/GMS1.aaaaaa", received(kIntl, "ISO", 3) + "new");
  // This lock file and the two after it must not show up in the list: the concatenation store and
  // a file without a message name are no messages.
  box.write("/etc/spool/sms/incoming/1-1.2/GMS1.aaaaaa.LOCK", "");
  box.write("/etc/spool/sms/incoming/1-1.2/GMS1-concatenated", "From: 4917012345\n\npart");
  box.write("/etc/spool/sms/incoming/1-1.2/notes", "From: 4917012345\n\nnot a message");
  box.write("/etc/spool/sms/storage/1-1.2/GMS1.bbbbbb", "From: 4917012345\n\nread");
  box.write("/etc/spool/sms/sent/1-1.2/GMS_cccccc", "To: 12345\nTo_TOA: National\n\nsent");
  EXPECT_EQ(
      R"({"list":[)"
      R"({"phone_number":"491721234567","type":0,"date":"24-05-17 12:34:56","body":"new",)"
      R"("name":"GMS1.aaaaaa","status":0,"bus":"1-1.2"},)"
      R"({"phone_number":"4917012345","body":"read","name":"GMS1.bbbbbb","status":1,"bus":"1-1.2"},)"
      R"({"phone_number":"12345","body":"sent","name":"GMS_cccccc","status":2,"bus":"1-1.2"},)"
      R"({"phone_number":"+4912345","body":"lost","name":"GMS_dddddd","status":5,"bus":"1-1.2"}]})",
      call(box, "get_sms_list", "{}"));
}

TEST(SmsList, EveryAllModemMethodFailsWithoutABus) {
  Sandbox box;
  // A blank port and no modem leave no bus to work on, so each method answers -1 instead of an
  // empty success.
  box.write("/proc/tarn-hw-info/usb-port", "\n");
  for (const char* method : {"get_sms_list", "set_sms", "remove_sms"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(R"({"err_code":-1})", call(box, method, R"({"name":"GMS1.a","status":1})"));
  }
}

// Two of the five files count. The others lack a number, hold message parts or are already read in
// storage.
TEST(SmsCount, UnreadMessagesWithANumber) {
  Sandbox box({"ec25"});
  box.write("/etc/spool/sms/incoming/1-1.2/GMS1.aaaaaa", received(kIntl, "ISO", 1) + "a");
  box.write("/etc/spool/sms/incoming/1-1.2/GMS1.bbbbbb", "From: 4917012345\n\nb");
  box.write("/etc/spool/sms/incoming/1-1.2/GMS1.cccccc", "Alphabet: ISO\n\nno number");
  box.write("/etc/spool/sms/incoming/1-1.2/GMS1-concatenated", "From: 4917012345\n\npart");
  box.write("/etc/spool/sms/storage/1-1.2/GMS1.dddddd", "From: 4917012345\n\nread");
  EXPECT_EQ(2, common_get_newsms_count("1-1.2", modem_EC25));
  // With the incoming directory present, counting must not start the gateway.
  EXPECT_TRUE(box.fake_calls().empty());
}

TEST(SmsCount, MissingIncomingDirectoryStartsTheGateway) {
  Sandbox box({"ec25"});
  EXPECT_EQ(0, common_get_newsms_count("1-1.2", modem_EC25));
  const std::vector<std::string> expected = {"/etc/init.d/smstools3 [start]"};
  // The start may show up after the count has returned, so it gets up to 50 x 100 ms, five
  // seconds, to appear. The full list is then compared, which also catches a second start.
  for (int i = 0; i < 50 && box.fake_calls().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(expected, box.fake_calls());
}

// Two EC25s, 1-1.2 and 1-1.5, each with one unread message.
struct TwoModems {
  Sandbox box{with_modems({"ec25"})};
  TwoModems() {
    box.add_usb_modem("1-1.5", "2c7c", "0125", {{2, "ttyUSB7"}});
    // Both buses stand in usbnode; calls without a bus go through these modems.
    box.write("/etc/config/tarnmodem", "\nconfig global 'global'\n\toption usbnode '1-1.2,1-1.5'\n");
    put(box, {"incoming/1-1.2/GMS1.aaaaaa", "incoming/1-1.2/GMS1-concatenated",
              "incoming/1-1.5/GMS2.bbbbbb", "sent/1-1.2/GMS_cccccc"});
  }
};

TEST(SmsSet, StatusChangesOnEveryModem) {
  const std::vector<std::string> start = {
      "incoming/1-1.2/GMS1-concatenated", "incoming/1-1.2/GMS1.aaaaaa",
      "incoming/1-1.5/GMS2.bbbbbb", "sent/1-1.2/GMS_cccccc"};
  struct Case {
    const char* args;
    std::vector<std::string> after;
  };
  // Status 6 moves the incoming messages to storage without a name. 0 to 5 need a name and move
  // that message to the status's directory: status 1 takes GMS_cccccc from sent to storage. Status
  // 7, -1, a missing name, "." or "..", and a name with a slash change nothing. The concatenation
  // store stays put throughout.
  const Case cases[] = {
      {R"({"status":6})",
       {"incoming/1-1.2/GMS1-concatenated", "sent/1-1.2/GMS_cccccc", "storage/1-1.2/GMS1.aaaaaa",
        "storage/1-1.5/GMS2.bbbbbb"}},
      {R"({"status":7})", start},
      {R"({"status":7,"name":"GMS_cccccc"})", start},
      {R"({"status":1,"name":"GMS_cccccc"})",
       {"incoming/1-1.2/GMS1-concatenated", "incoming/1-1.2/GMS1.aaaaaa",
        "incoming/1-1.5/GMS2.bbbbbb", "storage/1-1.2/GMS_cccccc"}},
      {R"({"status":5,"name":"GMS2.bbbbbb"})",
       {"failed/1-1.5/GMS2.bbbbbb", "incoming/1-1.2/GMS1-concatenated",
        "incoming/1-1.2/GMS1.aaaaaa", "sent/1-1.2/GMS_cccccc"}},
      {R"({"status":-1,"name":"GMS_cccccc"})", start},
      {R"({"status":1})", start},
      {R"({"status":1,"name":"."})", start},
      {R"({"status":1,"name":".."})", start},
      {R"({"status":1,"name":"../1-1.5/GMS2.bbbbbb"})", start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    // A fresh tree for each case, because moves would carry over into the next one.
    TwoModems m;
    // The answer is "{}" even when nothing moved, so the file list is the real check.
    EXPECT_EQ("{}", call(m.box, "set_sms", c.args));
    EXPECT_EQ(c.after, spool_files(m.box));
  }
}

TEST(SmsSet, SlotResults) {
  TwoModems m;
  struct stat st {};
  EXPECT_EQ(0, common_set_sms("1-1.2", modem_EC25, "", 6));
  ASSERT_EQ(0, stat(m.box.path("/etc/spool/sms/storage/1-1.2").c_str(), &st));
  // The storage directory didn't exist before: the move created it with this exact mode.
  EXPECT_EQ(0751u, st.st_mode & 07777);
  EXPECT_EQ(-2, common_set_sms("1-1.9", modem_EC25, "", 6));           // no incoming directory
  EXPECT_EQ(-2, common_set_sms("1-1.2", modem_EC25, "GMS1.none", 0));  // no such message
  // A plain file in the directory's place makes the target unusable: -3, as opposed to -2 for a
  // missing source.
  m.box.write("/etc/spool/sms/checked/1-1.2", "a file where the directory belongs");
  EXPECT_EQ(-3, common_set_sms("1-1.2", modem_EC25, "GMS_cccccc", 4));
  // Succeeds only if the failed move above left the message where it was.
  EXPECT_EQ(0, common_set_sms("1-1.2", modem_EC25, "GMS_cccccc", 3));
  ASSERT_EQ(0, stat(m.box.path("/etc/spool/sms/outgoing/1-1.2").c_str(), &st));
  EXPECT_EQ(0751u, st.st_mode & 07777);
}

TEST(SmsRemove, Scopes) {
  const std::vector<std::string> start = {
      "checked/1-1.2/GMS_eeeeee",  "failed/1-1.2/GMS_ffffff",   "incoming/1-1.2/GMS1.aaaaaa",
      "incoming/1-1.2/GMS1.bbbbbb", "incoming/1-1.2/sub/GMS1.x", "sent/1-1.2/GMS_dddddd",
      "storage/1-1.2/GMS1.cccccc"};
  // The expected result when incoming holds no files at the start: scope 11 stops at once and
  // leaves storage and sent alone.
  const std::vector<std::string> without_incoming = {
      "checked/1-1.2/GMS_eeeeee", "failed/1-1.2/GMS_ffffff", "incoming/1-1.2/sub/GMS1.x",
      "sent/1-1.2/GMS_dddddd", "storage/1-1.2/GMS1.cccccc"};
  struct Case {
    const char* args;
    bool incoming_files;  // false: incoming holds only its subdirectory
    std::vector<std::string> after;
  };
  // Scope 0, also the default, clears incoming; 4 clears checked; 10 removes one named message. 11
  // goes through the directories in status order and stops at the first without files, here
  // outgoing, so checked and failed survive. 12 clears incoming and storage, 13 sent, checked and
  // failed. Subdirectories are never entered.
  const Case cases[] = {
      {R"({"scope":0})", true,
       {"checked/1-1.2/GMS_eeeeee", "failed/1-1.2/GMS_ffffff", "incoming/1-1.2/sub/GMS1.x",
        "sent/1-1.2/GMS_dddddd", "storage/1-1.2/GMS1.cccccc"}},
      {R"({})", true,
       {"checked/1-1.2/GMS_eeeeee", "failed/1-1.2/GMS_ffffff", "incoming/1-1.2/sub/GMS1.x",
        "sent/1-1.2/GMS_dddddd", "storage/1-1.2/GMS1.cccccc"}},
      {R"({"scope":4})", true,
       {"failed/1-1.2/GMS_ffffff", "incoming/1-1.2/GMS1.aaaaaa", "incoming/1-1.2/GMS1.bbbbbb",
        "incoming/1-1.2/sub/GMS1.x", "sent/1-1.2/GMS_dddddd", "storage/1-1.2/GMS1.cccccc"}},
      {R"({"scope":10,"name":"GMS_dddddd"})", true,
       {"checked/1-1.2/GMS_eeeeee", "failed/1-1.2/GMS_ffffff", "incoming/1-1.2/GMS1.aaaaaa",
        "incoming/1-1.2/GMS1.bbbbbb", "incoming/1-1.2/sub/GMS1.x", "storage/1-1.2/GMS1.cccccc"}},
      {R"({"scope":10,"name":".."})", true, start},
      {R"({"scope":10,"name":"sub/GMS1.x"})", true, start},
      {R"({"scope":10,"name":"../../storage/1-1.2/GMS1.cccccc"})", true, start},
      {R"({"scope":10,"name":"../../../../config/tarnmodem"})", true, start},
      // outgoing is empty: the removal stops there.
      {R"({"scope":11})", true,
       {"checked/1-1.2/GMS_eeeeee", "failed/1-1.2/GMS_ffffff", "incoming/1-1.2/sub/GMS1.x"}},
      {R"({"scope":11})", false, without_incoming},
      {R"({"scope":12})", true,
       {"checked/1-1.2/GMS_eeeeee", "failed/1-1.2/GMS_ffffff", "incoming/1-1.2/sub/GMS1.x",
        "sent/1-1.2/GMS_dddddd"}},
      {R"({"scope":13})", true,
       {"incoming/1-1.2/GMS1.aaaaaa", "incoming/1-1.2/GMS1.bbbbbb", "incoming/1-1.2/sub/GMS1.x",
        "storage/1-1.2/GMS1.cccccc"}},
      {R"({"scope":7})", true, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.args) + (c.incoming_files ? "" : " (incoming empty)"));
    Sandbox box({"ec25"});
    put(box, {"incoming/1-1.2/sub/GMS1.x", "storage/1-1.2/GMS1.cccccc", "sent/1-1.2/GMS_dddddd",
              "checked/1-1.2/GMS_eeeeee", "failed/1-1.2/GMS_ffffff"});
    if (c.incoming_files) put(box, {"incoming/1-1.2/GMS1.aaaaaa", "incoming/1-1.2/GMS1.bbbbbb"});
    // Outgoing must exist and be empty, so that scope 11 stops on an empty directory rather than
    // on a missing one.
    make_dir(box, "outgoing/1-1.2");
    EXPECT_EQ("{}", call(box, "remove_sms", c.args));
    EXPECT_EQ(c.after, spool_files(box));
    // The name with four "../" would lead from the bus directory up to /etc and into this file,
    // which the spool listing doesn't cover.
    EXPECT_TRUE(box.exists("/etc/config/tarnmodem"));
  }
}

TEST(SmsRemove, Scope12KeepsStorageWithoutIncoming) {
  Sandbox box({"ec25"});
  put(box, {"storage/1-1.2/GMS1.cccccc"});
  // The missing incoming directory ends the call with -2 before storage is touched.
  EXPECT_EQ(-2, common_remove_sms("1-1.2", modem_EC25, 12, ""));
  EXPECT_EQ(std::vector<std::string>{"storage/1-1.2/GMS1.cccccc"}, spool_files(box));
}

// "outgoing/1-1.2/GMS_" and six of [A-Za-z0-9_].
bool is_queued_name(const std::string& path) {
  const std::string head = "outgoing/1-1.2/GMS_";
  // The length is checked too: 19 characters of prefix and 6 of suffix, 25 in all. A longer name
  // with a valid start is no match.
  if (path.compare(0, head.size(), head) != 0 || path.size() != head.size() + 6) return false;
  return std::all_of(path.begin() + head.size(), path.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

std::string outgoing_text(const Sandbox& box, std::string* name) {
  std::vector<std::string> files = spool_files(box);
  // Any other count comes back as text, so the caller's comparison fails and shows the number. The
  // name is then left unset.
  if (files.size() != 1) return "files: " + std::to_string(files.size());
  *name = files[0];
  return box.read(kSpool + files[0]);
}

TEST(SmsSend, OutgoingFileByteForByte) {
  struct Case {
    const char* args;
    std::string file;
  };
  // To_TOA: National appears for a number without a plus. Without a number both To lines are
  // missing. The body follows the empty line unchanged, final newline included.
  const Case cases[] = {
      {R"({"phone_number":"12345","body":"Hello"})",
       "To: 12345\nTo_TOA: National\nAlphabet: UTF-8\n\nHello"},
      {R"({"phone_number":"+4917612345678","body":"Grüße 😀\n"})",
       "To: +4917612345678\nAlphabet: UTF-8\n\nGrüße 😀\n"},
      {R"({"body":"no number"})", "Alphabet: UTF-8\n\nno number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Ec25Sandbox s;
    // Sending has to create the directory again, which lets the mode be checked below.
    s.box.remove("/etc/spool/sms/outgoing");
    std::string args = c.args;
    // Inserted right after the opening brace. The trailing comma needs at least one member in the
    // case's own arguments.
    args.insert(1, R"("bus":"1-1.2","timeout":0,)");
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ("{}", call(s.box, "send_sms", args));
    // Timeout 0 queues the message and returns without waiting for an outcome.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    std::string name;
    EXPECT_EQ(c.file, outgoing_text(s.box, &name));
    EXPECT_TRUE(is_queued_name(name)) << name;
    struct stat st {};
    ASSERT_EQ(0, stat(s.box.path("/etc/spool/sms/outgoing/1-1.2").c_str(), &st));
    EXPECT_EQ(0751u, st.st_mode & 07777);
  }
}

// smsd keeps a name from outgoing through checked to sent or failed and stops on a clash. The
// sandbox's random source gives "AAAAAA" every time, so the only candidate is GMS_AAAAAA.
TEST(SmsSend, NameNewToEveryDirectoryOnTheWay) {
  // Storage is not on the gateway's way, so a file of that name there doesn't block the send. In
  // the other four directories it does, and with no second candidate the send gives up with -1.
  const struct {
    const char* taken_in;  // nullptr: nowhere
    const char* result;
  } cases[] = {
      {nullptr, "{}"},
      {"storage", "{}"},
      {"outgoing", R"({"err_code":-1})"},
      {"checked", R"({"err_code":-1})"},
      {"sent", R"({"err_code":-1})"},
      {"failed", R"({"err_code":-1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken_in ? c.taken_in : "free");
    Ec25Sandbox s;
    s.box.remove("/dev/urandom");
    s.box.write("/dev/urandom", std::string(6, '\0'));
    std::vector<std::string> expected;
    if (c.taken_in) {
      std::string taken = std::string(c.taken_in) + "/1-1.2/GMS_AAAAAA";
      s.box.write(kSpool + taken, "earlier");
      expected.push_back(taken);
    }
    if (!c.taken_in || std::string(c.taken_in) == "storage")
      expected.push_back("outgoing/1-1.2/GMS_AAAAAA");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(c.result, call(s.box, "send_sms", R"({"bus":"1-1.2","body":"Hi","timeout":0})"));
    EXPECT_EQ(expected, spool_files(s.box));
    if (c.taken_in) {
      // The older file keeps its text: a clash never overwrites.
      EXPECT_EQ("earlier", s.box.read(kSpool + std::string(c.taken_in) + "/1-1.2/GMS_AAAAAA"));
    }
  }
}

// Plays smsd: takes the queued file from outgoing and puts it into the outcome directory.
class FakeGateway {
 public:
  FakeGateway(Sandbox& box, const char* outcome) {
    // No outcome means no thread, and the queued file stays in outgoing.
    if (!outcome) return;
    fs::path from = box.path("/etc/spool/sms/outgoing/1-1.2");
    fs::path to = box.path(std::string(kSpool) + outcome + "/1-1.2");
    thread_ = std::thread([this, from, to] {
      while (!stop_) {
        std::error_code ec;
        // The thread may look before the directory exists. With the error code the loop then finds
        // nothing and tries again, where the throwing form would end the process.
        for (const auto& entry : fs::directory_iterator(from, ec)) {
          std::string name = entry.path().filename().string();
          // Names with a leading dot are left alone; they are not queued messages.
          if (name[0] == '.') continue;
          fs::create_directories(to, ec);
          fs::rename(entry.path(), to / name, ec);
          // One message is enough: the thread ends after its first move.
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~FakeGateway() {
    // Set before the join, or the thread would poll forever when no message is ever queued.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SmsSend, WaitsForTheOutcome) {
  struct Case {
    const char* outcome;  // nullptr: the gateway never answers
    int timeout;
    const char* result;
  };
  const Case cases[] = {
      {"sent", 5, "{}"},
      {"failed", 5, R"({"err_code":-3})"},
      {nullptr, 1, R"({"err_code":-4})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome ? c.outcome : "no outcome");
    Ec25Sandbox s;
    // Declared after the sandbox, so its thread is joined before the tree goes away.
    FakeGateway gateway(s.box, c.outcome);
    EXPECT_EQ(c.result,
              call(s.box, "send_sms",
                   R"({"bus":"1-1.2","phone_number":"12345","body":"Hi","timeout":)" +
                       std::to_string(c.timeout) + "}"));
  }
}

// 4294967296 saturates to the largest int: the wait still ends after 180 polls of the spool.
// The service pauses are shortened here, so an unbounded wait would run into the kill.
TEST(SmsSend, WaitIsBoundedWhateverTheTimeout) {
  // The value is 2 to the 32nd: cut to 32 bits it would be 0, meaning no wait and "{}". The -4
  // below shows that the call did wait and then gave up.
  Ec25Sandbox s;
  tarn_test::RunResult r = s.box.run(
      {"tarn_modem_rpc", "call", "send_sms"},
      R"({"bus":"1-1.2","phone_number":"12345","body":"Hi","timeout":4294967296})",
      {"TARN_MODEM_TIME_SCALE=0.0001"}, 120000);
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(R"({"err_code":-4})", dump(JsonPtr(json_loads(r.out.c_str(), 0, nullptr)).get()));
}

TEST(SmsSend, Refusals) {
  struct Case {
    const char* what;
    std::string args;
    const char* result;
  };
  // -1 covers a missing or unknown bus and text that can't be written as a message; -2 covers a
  // modem without SMS and a missing or empty body. In the last case 17 bytes of header and 2040 of
  // body make 2057, over the limit.
  const Case cases[] = {
      {"no bus", R"({"body":"Hi"})", R"({"err_code":-1})"},
      {"no modem at the bus", R"({"bus":"1-1.9","body":"Hi"})", R"({"err_code":-1})"},
      {"E3276 has no SMS slot", R"({"bus":"1-1.3","body":"Hi"})", R"({"err_code":-2})"},
      {"no body", R"({"bus":"1-1.2","phone_number":"12345"})", R"({"err_code":-2})"},
      {"empty body", R"({"bus":"1-1.2","body":""})", R"({"err_code":-2})"},
      {"a newline in the number would add a header",
       R"({"bus":"1-1.2","phone_number":"12345\nFlash: yes","body":"Hi"})", R"({"err_code":-1})"},
      {"too long for the 2048-byte text", R"({"bus":"1-1.2","body":")" + std::string(2040, 'a') + "\"}",
       R"({"err_code":-1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box(with_modems({"ec25", "e3276"}));
    // The EC25 answers, so a refusal comes from the arguments and not from a silent modem.
    box.start_sim("ec25", {"/dev/ttyUSB2"});
    EXPECT_EQ(c.result, call(box, "send_sms", c.args));
    // A refused send must not leave a partial file behind either.
    EXPECT_EQ(std::vector<std::string>{}, spool_files(box));
  }
}

TEST(SmsSend, ModemNotReadyOrUnwritableSpool) {
  Ec25Sandbox s;
  const std::string args = R"({"bus":"1-1.2","phone_number":"12345","body":"Hi"})";
  s.box.write("/etc/spool/sms/outgoing/1-1.2", "a file where the directory belongs");
  EXPECT_EQ(R"({"err_code":-1})", call(s.box, "send_sms", args));
  // The blocked directory is still in place, yet the answer changes from -1 to -6: the modem's
  // storage is checked before the spool is touched.
  s.sim.set_reply("AT+CPMS=\"ME\",\"ME\",\"ME\"", "\r\n+CMS ERROR: 302\r\n");
  EXPECT_EQ(R"({"err_code":-6})", call(s.box, "send_sms", args));
  // A copy of the descriptor with the SMS feature removed, passed directly to the function,
  // reaches its own check and gives -5.
  modem_desc no_sms = modem_EC25;
  no_sms.features &= ~FEATURE_SMS;
  EXPECT_EQ(-5, common_send_sms("1-1.2", no_sms, "12345", "Hi", 0));
}

}  // namespace
