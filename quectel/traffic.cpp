/*
 * Reads and resets a Quectel module's traffic counters and switches their periodic saving over its
 * AT port. Each slot first resolves the port, then sends its commands; counting and resetting ask
 * "AT+QCSQ" first, so that both act on the counter of the technology now in use. The saving choice
 * lives in the module and in the tarnmodem configuration, from which the init slot applies it
 * again. The RPC handlers reach the slots only through the modem record, where a slot may be null.
 */
#include "quectel/traffic.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "at/reply.h"
#include "modem/rpc_body.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "platform/board.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uci.h"
#include "quectel/handlers.h"

namespace {

constexpr int kReplySize = 128;
constexpr int kReadTries = 5;
constexpr auto kReadPause = std::chrono::milliseconds(100);
constexpr size_t kNumberSize = 32;
constexpr size_t kStoredSize = 10;
constexpr char kAutoSavePrefix[] = "+QAUGDCNT: ";

// The counter row of one technology.
struct Counter {
  const char* read;
  const char* prefix;
  const char* reset;
  // The two rows order their numbers differently: "100,200" means 100 sent and 200 received for
  // LTE, but 100 received and 200 sent for NR.
  bool first_is_sent;
};

constexpr Counter kLte{"AT+QGDCNT?", "+QGDCNT: ", "AT+QGDCNT=0", true};
constexpr Counter kNr{"AT+QGDNRCNT?", "+QGDNRCNT: ", "AT+QGDNRCNT=0", false};

bool exchange_ok(Desc desc, const std::string& device, const char* command, std::string& reply) {
  // The callers reuse one string across attempts, so it is emptied to keep an earlier answer from
  // being judged again.
  reply.clear();
  return desc.send_command(device, command, reply, kReplySize) == 0 && is_ok(reply);
}

// "+QCSQ: \"NR5G\",-86,15,-11" selects NR; any other answer, or none, LTE.
const Counter& current_counter(Desc desc, const std::string& device) {
  std::string reply;
  if (exchange_ok(desc, device, "AT+QCSQ", reply) && has_keystr(reply, "NR5G")) return kNr;
  return kLte;
}

int64_t number_of(std::string_view text) {
  // Text without leading digits gives 0, and a number beyond 64 bits is clamped to the limit by
  // strtoll.
  return std::strtoll(cut_to_buffer(std::string(text), kNumberSize).c_str(), nullptr, 10);
}

std::string section_of(const std::string& bus) {
  std::string section;
  bus_to_uci_section(bus, section);
  return section;
}

}  // namespace

bool parse_traffic_counter(std::string_view reply, std::string_view prefix, int64_t& first,
                           int64_t& second) {
  size_t start = reply.find(prefix);
  if (start == std::string_view::npos) return false;
  std::string_view line = reply.substr(start + prefix.size());
  size_t cr = line.find('\r');
  // A reply cut off inside the second number has no CR and is refused, where it would otherwise
  // pass as a smaller count.
  if (cr == std::string_view::npos) return false;
  // The line ends here before the comma is sought, so a comma further down the reply cannot be
  // taken for the separator.
  line = line.substr(0, cr);
  size_t comma = line.find(',');
  if (comma == std::string_view::npos) return false;
  first = number_of(line.substr(0, comma));
  second = number_of(line.substr(comma + 1));
  return true;
}

int parse_qaugdcnt_read(std::string_view reply) {
  size_t start = reply.find(kAutoSavePrefix);
  if (start == std::string_view::npos) return 0;
  std::string_view value = reply.substr(start + sizeof kAutoSavePrefix - 1);
  // Without a CR the rest of the reply is read: "+QAUGDCNT: 30\r\n" and "+QAUGDCNT: 30" both give
  // 30.
  return decimal_int(std::string(value.substr(0, value.find('\r'))));
}

int quectel_traffic_count(Bus bus, Desc desc, int64_t& sent, int64_t& received) {
  std::string device;
  if (find_device_by_port(bus, device, desc.at_port) != 0) return -1;
  // Chosen once, so all retries read the same counter.
  const Counter& counter = current_counter(desc, device);
  std::string reply;
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    int64_t first = 0, second = 0;
    if (exchange_ok(desc, device, counter.read, reply) &&
        parse_traffic_counter(reply, counter.prefix, first, second)) {
      sent = counter.first_is_sent ? first : second;
      received = counter.first_is_sent ? second : first;
      return 0;
    }
    // Also runs after the last try: a complete failure spends 500 ms in pauses besides the
    // exchanges.
    std::this_thread::sleep_for(kReadPause);
  }
  return -2;
}

int quectel_reset_traffic(Bus bus, Desc desc) {
  std::string device;
  if (find_device_by_port(bus, device, desc.at_port) != 0) return -1;
  const Counter& counter = current_counter(desc, device);
  std::string reply;
  return exchange_ok(desc, device, counter.reset, reply) ? 0 : -2;
}

int quectel_set_traffic_auto_save(Bus bus, Desc desc, int enable) {
  std::string device;
  if (find_device_by_port(bus, device, desc.at_port) != 0) return -1;
  std::string reply;
  return exchange_ok(desc, device, enable ? "AT+QAUGDCNT=30" : "AT+QAUGDCNT=0", reply) ? 0 : -2;
}

int quectel_get_traffic_config(Bus bus, Desc desc) {
  std::string device;
  if (find_device_by_port(bus, device, desc.at_port) != 0) return -1;
  std::string reply;
  // Not exchange_ok, because a failed exchange (-2) must stay distinct from an answer that is not
  // OK, which counts as off.
  if (desc.send_command(device, "AT+QAUGDCNT?", reply, kReplySize) != 0) return -2;
  if (!is_ok(reply)) return 0;
  return parse_qaugdcnt_read(reply) != 0 ? 1 : 0;
}

int quectel_init(Bus bus, Desc desc) {
  // The bus comes from the configuration: an argument, never shell text.
  if (dual_sim_board()) spawn_detached({"/usr/bin/switch_sim_slot", bus, "update", "all"});
  // With saving stored as off or not stored, nothing is sent and the module keeps its own setting.
  if (uci_get_traffic_config(bus) == 1 && desc.set_traffic_auto_save)
    return desc.set_traffic_auto_save(bus, desc, 1);
  return 0;
}

int uci_set_traffic_config(const std::string& bus, int enable) {
  TuciHandle ctx = tuci_init();
  if (!ctx) return 0;
  std::string section = "tarnmodem." + section_of(bus);
  // The section must exist before an option can be set in it.
  tuci_set(ctx.get(), section, "modem");
  tuci_set(ctx.get(), section + ".traffic_auto_save", enable ? "1" : "0");
  tuci_commit(ctx.get(), "tarnmodem");
  return 0;
}

int uci_get_traffic_config(const std::string& bus) {
  TuciHandle ctx = tuci_init();
  std::string value;
  if (!ctx) return 0;
  tuci_get_name(ctx.get(), "tarnmodem", section_of(bus), "traffic_auto_save", value, kStoredSize);
  return value == "1" ? 1 : 0;
}

TARN_RPC int reset_traffic_count(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, [](json_t*, json_t* result, Bus bus, Desc desc) {
    int rc = desc.reset_traffic ? desc.reset_traffic(bus, desc) : -2;
    if (rc != 0) rpc_set_err(result, rc);
  });
}

TARN_RPC int set_traffic_auto_save(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, [](json_t* args, json_t* result, Bus bus, Desc desc) {
    if (!desc.set_traffic_auto_save) {
      rpc_set_err(result, -2);
      return;
    }
    int enable = rpc_arg_bool(args, "enable") ? 1 : 0;
    int rc = desc.set_traffic_auto_save(bus, desc, enable);
    // Stored after the command whatever its result, so quectel_init can apply the choice later.
    uci_set_traffic_config(bus, enable);
    // Flushes the committed file to storage, so that a power cut soon after does not lose it.
    sync();
    if (rc != 0) rpc_set_err(result, rc);
  });
}

TARN_RPC int get_traffic_config(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, [](json_t*, json_t* result, Bus bus, Desc desc) {
    int rc = desc.get_traffic_config ? desc.get_traffic_config(bus, desc) : -2;
    // Both 0 and 1 are valid states here, so only other values are reported as errors.
    if (rc == 0 || rc == 1) json_object_set_new(result, "auto_save", json_boolean(rc == 1));
    else rpc_set_err(result, rc);
  });
}
