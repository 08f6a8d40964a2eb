/*
 * Writes the gateway's configuration from the modems found on the bus list and checks whether one
 * modem is ready for messages. for_each_sms_modem is the shared walk: it pairs each usable modem
 * with its place in the list, and generic_sms_cfg prints one block per step. The place becomes the
 * number in the section name, while each section gets the same local port, read from the file that
 * the SMS manager writes.
 */
#include "sms/gateway.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "at/reply.h"
#include "modem/common/exchange.h"
#include "modem/lookup.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr char kManagerPortFile[] = "/tmp/sms_manager_port";
constexpr char kPackageGateway[] = "/etc/init.d/tarn-smsd";
constexpr char kBoardGateway[] = "/etc/init.d/smstools3";
constexpr size_t kManagerPortLine = 32;
constexpr int kReplySize = 256;
constexpr char kStorageCommand[] = "AT+CPMS=\"ME\",\"ME\",\"ME\"";

int sms_manager_port() {
  std::string line;
  if (read_file_oneline(kManagerPortFile, line, kManagerPortLine) != 0) return 0;
  return decimal_int(line);
}

// Asks the three registration commands in turn and stops at the first that shows status 1 (home)
// or 5 (roaming) at the end of a reply line, as in "+CREG: 0,1\r". A command that fails just leads
// to the next one.
bool registered(Desc desc, const std::string& device) {
  std::string reply;
  for (const char* command : {"AT+CREG?", "AT+CEREG?", "AT+C5GREG?"}) {
    if (at_exchange_ok(desc, device, command, reply, kReplySize) &&
        (has_keystr(reply, ",1\r") || has_keystr(reply, ",5\r")))
      return true;
  }
  return false;
}

// Places in the bus list as generic_sms_cfg counts them: every non-empty piece, walked or not.
std::vector<std::string> bus_pieces(std::string_view list) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    if (end > pos) pieces.emplace_back(list.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

// The general settings and the modem section of the modem at place n of the bus list.
void print_sms_cfg_block(int n, const char* bus, int manager_port) {
  std::printf("\ndevices = GMS%d\n", n);
  for (const char* role : {"incoming", "outgoing", "checked", "failed", "sent"})
    std::printf("%s = /etc/spool/sms/%s/%s\n", role, role, bus);
  std::printf(
      "eventhandler = /etc/forward\n"
      "receive_before_send = no\n"
      "autosplit = 3\n"
      "logfile = 1\n"
      "loglevel = 1\n"
      "blocktime = 300\n"
      "blockafter = 4096\n"
      "\n[GMS%d]\n"
      "init = AT+CPMS=\"ME\",\"ME\",\"ME\"\n"
      "device = @127.0.0.1:%d\n"
      "incoming = yes\n"
      "pin = ignore\n"
      "check_network = no\n"
      "baudrate = 115200\n"
      "send_retries = 0\n"
      "read_timeout_pdu = 60\n",
      n, manager_port);
}

}  // namespace

int common_sms_env_check(Bus bus, Desc desc) {
  std::string device;
  if (find_device_by_port(bus, device, desc.at_port) != 0) return -1;
  // The answer is kept rather than acted on at once, so the storages are set even on a modem that
  // is not registered yet.
  bool is_registered = registered(desc, device);
  std::string reply;
  if (!at_exchange_ok(desc, device, kStorageCommand, reply, kReplySize)) return -1;
  return is_registered ? 0 : -1;
}

void for_each_sms_modem(SmsModemStep fn) {
  std::string list;
  if (get_bus_list(list) != 0) return;
  // The walk visits buses in list order; the cursor finds each one's place.
  const std::vector<std::string> pieces = bus_pieces(list);
  size_t cursor = 0;
  for_each_modem([&](const std::string& bus, const modem_desc& desc) {
    while (cursor < pieces.size() && pieces[cursor] != bus) ++cursor;
    // The increment turns the index into a 1-based place and steps past the match, so a repeated
    // bus gets its next place. With pieces A, B, C and a walk over A and C, A gets 1 and C gets 3.
    // It comes before the feature check so that skipped modems still use up their number.
    int place = static_cast<int>(++cursor);
    std::string device;
    if (!(desc.features & FEATURE_SMS) || find_device_by_port(bus, device, desc.at_port) != 0)
      return;
    fn(place, bus, desc, device);
  });
}

std::string sms_gateway_service() {
  // The board's path is the fallback and is returned without a look at whether it exists.
  return path_exists(kPackageGateway) ? kPackageGateway : kBoardGateway;
}

int generic_sms_cfg() {
  int port = sms_manager_port();
  for_each_sms_modem([port](int place, const std::string& bus, const modem_desc&,
                            const std::string&) {
    print_sms_cfg_block(place, bus.c_str(), port);
  });
  std::fflush(stdout);
  return 0;
}
