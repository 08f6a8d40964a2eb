// The tarn_modem command line. Every invocation parses its arguments, does one thing and exits.
// It may be killed at any point (disconnect, or the next connect-auto of the same bus, ends a
// running connect-auto).
#include "cli/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "at/pcie.h"
#include "at/reply.h"
#include "cli/arguments.h"
#include "metrics/modem_metrics.h"
#include "modem/common/identity.h"
#include "modem/lookup.h"
#include "netconfig/autoconnect.h"
#include "netconfig/connect_auto_run.h"
#include "platform/json.h"
#include "platform/root.h"
#include "platform/text.h"
#include "usage/sampler.h"
#include "sms/gateway.h"
#include "watchdog/radio_change.h"
#include "watchdog/service.h"

namespace {

constexpr const char kUsage[] = "\nUsage:<tarn_modem> [-D] [-B <bus>] <command> [option]";
constexpr const char kCommandList[] =
    "\nCommand possible:init|connect|connect-auto|new-connect-auto|disconnect|sim-status|"
    "sms-config|AT|signal|cells|thermal|wifi_lte_interference\n";
constexpr const char kConnectUsage[] = "\nUsage:<tarn_modem> <connect> <serial/qmi> <device> <server> <apn>";
constexpr const char kAtUsage[] = "\nUsage:<tarn_modem> <AT> [device] <command>";
constexpr const char kSatUsage[] = "\nUsage:<tarn_modem> <SAT> [device] <command>";
constexpr const char kUnknownCommand[] = "\nUsage:<tarn_modem> <command> [option]";
constexpr const char kNoModem[] = "\nModem is not exit.Please make sure bus.";

constexpr const char kApnDatabase[] = "/var/run/modem/apn-config.json";

// Sizes of the buffers the operands go into; an operand that does not fit is refused, since a
// cut device path or AT command would address something else.
constexpr size_t kDeviceSize = 64;
constexpr size_t kCommandSize = 256;
constexpr size_t kModeSize = 256;
constexpr int kReplySize = 4096;
constexpr size_t kConvertSize = 2048;

struct Invocation {
  std::string bus;
  const modem_desc& desc;
  std::vector<std::string> operands;  // the arguments after the command word
};

int usage() {
  std::puts(kUsage);
  std::puts(kCommandList);
  return 0;
}

bool fits(const std::string& operand, size_t size) { return operand.size() < size; }

int refuse_long_operand(const char* command) {
  std::fprintf(stderr, "%s: operand too long\n", command);
  return 1;
}

void print_reply(int result, const std::string& reply) {
  if (result == 0) std::printf("\n%s", reply.c_str());
}

int do_nothing(const Invocation&) { return 0; }

int run_connect(const Invocation& inv) {
  if (inv.operands.size() < 3) std::puts(kConnectUsage);
  return 0;
}

int run_init(const Invocation&) {
  for_each_modem([](const std::string& bus, const modem_desc& desc) {
    if (desc.init) desc.init(bus, desc);
  });
  return 0;
}

// One run per bus: the running one of this bus ends first, and this one holds the bus's pid
// file locked until it exits.
int run_connect_auto(const Invocation& inv) {
  UniqueFd claim = claim_connect_auto(inv.bus);
  if (!claim) {
    std::fprintf(stderr, "connect-auto: cannot take the pid file of %s (%s)\n", inv.bus.c_str(),
                 connect_auto_pid_path(inv.bus).c_str());
    return 1;
  }
  std::string mcc, mnc;
  JsonPtr apns(json_array());
  auto query = inv.desc.get_mcc_mnc ? inv.desc.get_mcc_mnc : common_get_sim_mcc_mnc;
  if (query(inv.bus, inv.desc, mcc, mnc) == 0) {
    apn_database_to_json(kApnDatabase);
    find_apns_by_mccmnc(mcc, mnc, apns.get());
  }
  common_auto_connect(inv.bus, inv.desc, apns.get());
  return 0;
}

int run_sms_config(const Invocation&) {
  generic_sms_cfg();
  return 0;
}

int run_at(const Invocation& inv) {
  const auto& ops = inv.operands;
  if (ops.empty()) {
    std::puts(kAtUsage);
    return 1;
  }
  std::string device, command;
  if (ops.size() == 1) {
    command = ops[0];
    if (find_at_device(inv.bus, inv.desc, device) != 0) return -1;
  } else if (ops.size() == 2) {
    device = ops[0];
    command = ops[1];
  }
  if (!fits(device, kDeviceSize) || !fits(command, kCommandSize)) return refuse_long_operand("AT");
  std::string reply;
  print_reply(inv.desc.send_command(device, command, reply, kReplySize), reply);
  return 0;
}

int run_sat(const Invocation& inv) {
  const auto& ops = inv.operands;
  if (ops.empty()) {
    std::puts(kSatUsage);
    return 1;
  }
  std::string device, command, mode;
  if (ops.size() == 1) {
    command = ops[0];
    if (find_at_device(inv.bus, inv.desc, device) != 0) return -1;
  } else if (ops.size() == 2) {
    mode = ops[0];  // the first of two operands is the mode word, not a device
    command = ops[1];
  }
  if (!fits(command, kCommandSize) || !fits(mode, kModeSize)) return refuse_long_operand("SAT");
  std::string reply;
  print_reply(send_AT(device, command, reply, kReplySize, mode), reply);
  return 0;
}

struct FileClose {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

// convert <file> <n>: 3n bytes of big-endian UTF-16 from the file to UTF-8 in 3n bytes of room,
// both bounded by the 2048-byte buffers (n above 682 reads the whole buffer). What is printed is
// what iconv wrote before it stopped, up to the first NUL, whether or not it got through.
int run_convert(const Invocation& inv) {
  if (inv.operands.empty()) {
    std::fputs("convert: no file given\n", stderr);
    return 1;
  }
  const std::string& file = inv.operands[0];
  FilePtr input(std::fopen(root_path(file).c_str(), "r"));
  if (!input) {
    std::fprintf(stderr, "convert: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
    return 1;
  }
  long long n = inv.operands.size() > 1 ? decimal_number(inv.operands[1]) : 0;
  // n * 3 goes into size_t only once n is small: size_t has 32 bits on most routers
  size_t length = 0;
  if (n >= static_cast<long long>(kConvertSize)) length = kConvertSize;
  else if (n > 0) length = std::min(static_cast<size_t>(n) * 3, kConvertSize);

  std::string text(kConvertSize, '\0');
  text.resize(std::fread(text.data(), 1, kConvertSize, input.get()));
  text.resize(length, '\0');  // past the file's end the zeroed buffer is read

  std::string converted;
  charset_convert_prefix(kUcs2Charset, "UTF-8", text, converted, length);
  std::puts(converted.c_str());
  return 0;
}

int unknown_command(const Invocation&) {
  std::puts(kUnknownCommand);
  return 0;
}

struct Command {
  const char* word;
  int (*run)(const Invocation&);
};

// "new-connect-auto" and "wifi_lte_interference" are listed in the usage but not built.
constexpr Command kCommands[] = {
    {"connect", run_connect},   {"connect-auto", run_connect_auto}, {"disconnect", do_nothing},
    {"sim-status", do_nothing}, {"init", run_init},                 {"sms-config", run_sms_config},
    {"AT", run_at},             {"SAT", run_sat},                   {"signal", do_nothing},
    {"cells", do_nothing},      {"iccid", do_nothing},              {"thermal", do_nothing},
    {"carrier", do_nothing},    {"convert", run_convert},           {"test", do_nothing},
};

int dispatch(const std::string& word, const Invocation& inv) {
  for (const Command& command : kCommands) {
    if (word == command.word) return command.run(inv);
  }
  return unknown_command(inv);
}

// The watchdog's process also samples the data usage; a clean stop writes it to flash.
int run_watchdog_with_data_usage() {
  add_data_usage_task();
  int rc = run_watchdog();
  if (rc == 0) flush_data_usage(std::time(nullptr));
  return rc;
}

}  // namespace

int tarn_modem_main(int argc, char** argv) {
  // One by one: a range constructor is inlined whole, with its own exception paths.
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::optional<command_line> line = parse_command_line(args);
  if (!line) return usage();
  // These outlive a modem that vanishes (a power cycle, a slot change), so they start
  // without one.
  if (line->word == "watchdog") return run_watchdog_with_data_usage();
  if (line->word == "radio-change-keeper") return run_radio_change_keeper(line->bus);
  // "metrics" covers every modem and speaks only the exposition format on standard output, so
  // it neither needs a modem at the default bus nor prints the no-modem text.
  if (line->word == "metrics") return print_modem_metrics();
  const modem_desc* desc = find_modem_by_bus(line->bus);
  if (!desc) {
    std::puts(kNoModem);
    return -1;
  }
  Invocation inv{line->bus, *desc, std::move(line->operands)};
  return dispatch(line->word, inv);
}
