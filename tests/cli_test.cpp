// The tarn_modem command line, run as a process on a sandbox with simulated modems.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/arguments.h"
#include "support/sandbox.h"

using tarn_test::RunResult;
using tarn_test::Sandbox;
using tarn_test::SandboxOptions;

namespace {

// Command lines are checked here at two levels: the parser is called directly, then the whole
// program is run as a process in a sandbox. For process runs, a table row holds the arguments with
// the exact stdout, exit status and stderr, and run_rows launches and compares them in order. The
// fixture supplies simulated modems, a scripted ubus reply and input files, so the expected text
// also shows which device or service answered. The constants below are matched byte for byte,
// blank lines included.
const std::string kUsage =
    "\nUsage:<tarn_modem> [-D] [-B <bus>] <command> [option]\n"
    "\nCommand possible:init|connect|connect-auto|new-connect-auto|disconnect|sim-status|"
    "sms-config|AT|signal|cells|thermal|wifi_lte_interference\n\n";
const std::string kUnknown = "\nUsage:<tarn_modem> <command> [option]\n";
// Goes with status 255 in the rows, the byte a process reports when it exits with -1.
const std::string kNoModem = "\nModem is not exit.Please make sure bus.\n";
const std::string kEc25Ati = "\r\nQuectel\r\nEC25\r\nRevision: EC25EFAR06A06M4G\r\n\r\nOK\r\n";
const std::string kPcieAti = "\r\nQuectel\r\nRM520N-GL\r\nRevision: RM520NGLAAR03A03M4G\r\n\r\nOK\r\n";
// Names another model than kPcieAti and has no revision line, so the output tells whether the ubus
// service or the mhi tty answered.
const std::string kServiceAti = "\r\nQuectel\r\nRM500Q-GL\r\n\r\nOK\r\n";

// "Hi 😀你好" in big-endian UTF-16: the emoji is the surrogate pair D83D DE00.
const std::string kUtf16Text("\x00H\x00i\x00 \xd8\x3d\xde\x00\x4f\x60\x59\x7d", 14);

struct Row {
  const char* label;
  std::vector<std::string> args;  // after the program name
  std::string out;
  int status;
  // Rows that leave this out still require stderr to be empty.
  std::string err = "";
};

// Rows share one sandbox and run in order, so files and simulators set up beforehand serve them
// all. Mismatches are recorded without stopping the later rows.
void run_rows(const Sandbox& box, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> argv{"tarn_modem"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    RunResult r = box.run(argv);
    EXPECT_EQ(row.out, r.out);
    EXPECT_EQ(row.status, r.status);
    EXPECT_EQ(row.err, r.err);
  }
}

// What a command line was started for, as the program reads it (and as disconnect reads a
// running connect-auto's /proc/<pid>/cmdline).
TEST(ParseCommandLine, BusAndCommandWord) {
  // The word after -B is taken as a bus only if it has the form of one. With "-B 1-2
  // connect-auto", 1-2 becomes the command word, connect-auto its single operand, and the bus
  // falls back to 1-1.2. No sandbox exists here, so the decision rests on the text and not on a
  // modem being present.
  const struct {
    std::vector<std::string> args;  // after the program name
    const char* bus;                // null: usage
    const char* word;
    size_t operands;
  } rows[] = {
      {{"-B", "1-1.2", "connect-auto"}, "1-1.2", "connect-auto", 0},
      {{"-D", "-B", "2-1.4", "connect-auto"}, "2-1.4", "connect-auto", 0},
      {{"0000:01:00.0", "AT", "ATI"}, "0000:01:00.0", "AT", 1},
      {{"connect-auto"}, "1-1.2", "connect-auto", 0},
      {{"-B", "1-2", "connect-auto"}, "1-1.2", "1-2", 1},
      {{"-B", "-D", "init"}, "1-1.2", "-D", 1},
      {{"-B", "1-1.2"}, nullptr, "", 0},
      {{"-D"}, nullptr, "", 0},
      {{}, nullptr, "", 0},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"tarn_modem"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    std::optional<command_line> line = parse_command_line(args);
    SCOPED_TRACE(::testing::PrintToString(row.args));
    ASSERT_EQ(line.has_value(), row.bus != nullptr);
    // Usage rows end here, since there is no parsed line to look into.
    if (!line) continue;
    EXPECT_EQ(line->bus, row.bus);
    EXPECT_EQ(line->word, row.word);
    EXPECT_EQ(line->operands.size(), row.operands);
  }
}

// GoogleTest builds a new fixture for each test, so files, simulators and recorded calls do not
// carry over from one test to the next.
class CommandLine : public ::testing::Test {
 protected:
  // Static because the constructor calls it to build box_, before any member exists.
  static SandboxOptions options() {
    SandboxOptions o;
    o.modems = {"ec25", "rm520n-pcie"};
    o.build_in_modem = "0000:01:00.0";  // "SAT" needs the built-in modem's marker
    return o;
  }
  CommandLine() : box_(options()) {
    box_.start_sim("ec25", {"/dev/ttyUSB2"});
    // Without the platform's AT service marker a PCIe module is reached on its mhi tty.
    box_.start_sim("ec25", {"/dev/mhi_DUN"}).set_reply("ATI", kPcieAti);
    // The scripted service answer is the same text as kServiceAti, written as JSON escapes inside
    // a raw string.
    box_.set_ubus_reply("AT", "get_result",
                        R"({"data": "\r\nQuectel\r\nRM500Q-GL\r\n\r\nOK\r\n"})");
    // An EC25 whose AT interface has no node.
    box_.add_usb_modem("2-1.1", "2c7c", "0125", {{0, "ttyUSB7"}});
    box_.write("/tmp/text.utf16", kUtf16Text);
  }
  Sandbox box_;
};

TEST_F(CommandLine, ArgumentsOptionsAndCommands) {
  // 303 characters, more than the program's command buffer takes. The row expects a refusal with
  // status 1 and no output, not a shortened command.
  const std::string long_command = "AT+" + std::string(300, 'X');
  // Operand count picks the meaning. AT with one operand uses the modem's default port, with two
  // the first is the device, and with three no device is set, so the open fails on an empty name.
  // For SAT the first of two operands is a mode word, which is why a device path there prints
  // nothing. Note the statuses: general usage and unknown commands exit 0, while AT and SAT usage
  // exit 1.
  run_rows(box_, {
      {"program name alone", {}, kUsage, 0},
      {"-D alone", {"-D"}, kUsage, 0},
      {"-B alone", {"-B"}, kUsage, 0},
      {"-D -B", {"-D", "-B"}, kUsage, 0},
      {"a bus alone", {"1-1.2"}, kUsage, 0},
      {"-B 3-1 is no bus: 3-1 is the command word", {"-B", "3-1", "init"}, kUnknown, 0},
      {"-B before -D: -D is the command word", {"-B", "-D", "init"}, kUnknown, 0},
      {"listed but not a command", {"new-connect-auto"}, kUnknown, 0},
      {"commands without an action", {"-D", "-B", "1-1.2", "signal"}, "", 0},
      {"init", {"-B", "1-1.2", "init"}, "", 0},
      {"connect usage", {"connect", "qmi", "/dev/cdc-wdm0"},
       "\nUsage:<tarn_modem> <connect> <serial/qmi> <device> <server> <apn>\n", 0},
      {"connect with its operands", {"connect", "qmi", "/dev/cdc-wdm0", "x", "internet"}, "", 0},
      {"no modem at the bus", {"1-1.9", "init"}, kNoModem, 255},
      {"EC25 at its default AT port", {"-B", "1-1.2", "AT", "ATI"}, "\n" + kEc25Ati, 0},
      {"EC25 at a given device", {"AT", "/dev/ttyUSB2", "ATI"}, "\n" + kEc25Ati, 0},
      {"PCIe address without -B", {"0000:01:00.0", "AT", "ATI"}, "\n" + kPcieAti, 0},
      {"AT usage", {"AT"}, "\nUsage:<tarn_modem> <AT> [device] <command>\n", 1},
      {"AT with three operands has no device", {"AT", "a", "b", "c"}, "", 0,
       "Error opening serial port  - No such file or directory(2).\n"},
      {"AT port without a node", {"2-1.1", "AT", "ATI"}, "", 255},
      {"AT command too long for its buffer", {"AT", long_command}, "", 1,
       "AT: operand too long\n"},
      {"SAT usage", {"SAT"}, "\nUsage:<tarn_modem> <SAT> [device] <command>\n", 1},
      {"SAT in sp mode", {"SAT", "sp", "ATI"}, "\n" + kServiceAti, 0},
      {"SAT: a device is taken as the mode word", {"SAT", "/dev/ttyUSB2", "ATI"}, "", 0},
      {"SAT with the AT port found", {"SAT", "ATI"}, "\n" + kServiceAti, 0},
  });
}

TEST_F(CommandLine, SatModeDecidesWhatGoesToTheService) {
  // The record must start empty because both comparisons below are against the full list of calls.
  box_.clear_fake_calls();
  ASSERT_EQ(0, box_.run({"tarn_modem", "SAT", "/dev/ttyUSB2", "ATI"}).status);
  EXPECT_EQ(std::vector<std::string>{}, box_.fake_calls());
  ASSERT_EQ(0, box_.run({"tarn_modem", "SAT", "sp", "ATI"}).status);
  // Comparing the whole list proves that exactly one ubus call was made over both runs, with the
  // mode passed on as "sp".
  EXPECT_EQ(std::vector<std::string>{
                R"(ubus [-t] [180] [call] [AT] [get_result] [{"cmd": "ATI", "sp": "sp"}])"},
            box_.fake_calls());
}

TEST_F(CommandLine, ConvertReadsBigEndianUtf16) {
  box_.write("/tmp/empty.utf16", "");
  // Eight bytes: H, i, the stray surrogate, x. With n = 3 up to 9 bytes may be read, so the stop
  // after "Hi" comes from the bad unit and not from the count.
  box_.write("/tmp/bad.utf16", std::string("\x00H\x00i\xdc\x00\x00x", 8));  // a lone low surrogate
  // The number n allows 3n input bytes, not n characters. The text is 14 bytes: 6 for "Hi ", 4 for
  // the emoji, 4 for two CJK characters. So n = 3 gives 9 bytes and splits the emoji, n = 4 gives
  // 12 and loses the last character, and n = 5 covers it all. Stopping early still exits 0.
  run_rows(box_, {
      {"count 0 converts nothing", {"convert", "/tmp/text.utf16", "0"}, "\n", 0},
      {"the whole text, emoji included", {"convert", "/tmp/text.utf16", "5"},
       "Hi \xf0\x9f\x98\x80\xe4\xbd\xa0\xe5\xa5\xbd\n", 0},
      {"3n bytes end inside the surrogate pair", {"convert", "/tmp/text.utf16", "3"}, "Hi \n",
       0},
      {"3n bytes end after the emoji", {"convert", "/tmp/text.utf16", "4"},
       "Hi \xf0\x9f\x98\x80\xe4\xbd\xa0\n", 0},
      {"n beyond the buffers", {"convert", "/tmp/text.utf16", "5000"},
       "Hi \xf0\x9f\x98\x80\xe4\xbd\xa0\xe5\xa5\xbd\n", 0},
      {"an empty file", {"convert", "/tmp/empty.utf16", "4"}, "\n", 0},
      {"what came before an invalid sequence", {"convert", "/tmp/bad.utf16", "3"}, "Hi\n", 0},
      {"a file that cannot be opened", {"convert", "/tmp/missing.utf16", "4"}, "", 1,
       "convert: cannot open /tmp/missing.utf16: No such file or directory\n"},
  });
}

// Room for 3n output bytes: 1000 CJK characters need 3000, so the text is cut at whole
// characters within the 2048-byte buffers.
TEST_F(CommandLine, ConvertCutsAtWholeCharactersWithinItsBuffers) {
  std::string utf16, utf8;
  for (int i = 0; i < 1000; i++) {
    utf16 += "\x4f\x60";
    utf8 += "\xe4\xbd\xa0";
  }
  box_.write("/tmp/long.utf16", utf16);
  // For n = 10, 30 input bytes hold 15 characters, or 45 bytes of UTF-8, and room 30 keeps 10 of
  // them. For n = 1000 the output stops at 2048 bytes, where 682 whole characters fill 2046.
  run_rows(box_, {
      {"n = 10: 30 bytes in, room 30", {"convert", "/tmp/long.utf16", "10"},
       utf8.substr(0, 30) + "\n", 0},
      {"n = 1000: cut to 2048", {"convert", "/tmp/long.utf16", "1000"},
       utf8.substr(0, 2046) + "\n", 0},
  });
}

TEST(CommandLineWithoutDefaultModem, ModemCheckUsesTheGivenBusOnly) {
  // Only the PCIe modem exists, so the default bus 1-1.2 is empty. A check that accepted any modem
  // present would let the first two rows pass as found.
  Sandbox box(SandboxOptions{{"rm520n-pcie"}});
  run_rows(box, {
      {"init at the default bus", {"init"}, kNoModem, 255},
      {"sms-config at the default bus", {"sms-config"}, kNoModem, 255},
      {"init with the PCIe bus", {"0000:01:00.0", "init"}, "", 0},
  });
}

}  // namespace
