/*
 * Asks a modem over its AT port for registration, signal and SIM slot. Every query first finds the
 * AT device and gives -1 without one, then exchanges commands and leaves the reading of replies to
 * the parsers.
 */
#include "modem/common/registration.h"

#include <chrono>
#include <thread>

#include "at/reply.h"
#include "modem/common/exchange.h"
#include "modem/common/parsers.h"
#include "modem/lookup.h"

namespace {

constexpr int kPasses = 5;
constexpr auto kPassPause = std::chrono::milliseconds(100);
constexpr int kRegReply = 256, kCsqReply = 1024, kSlotReply = 128;

bool registered_once(Desc desc, const std::string& device) {
  std::string reply;
  // The first positive answer ends the search; a command that fails or is refused merely moves on
  // to the next.
  for (const char* command : {"AT+CREG?", "AT+CEREG?", "AT+C5GREG?"}) {
    if (at_exchange_ok(desc, device, command, reply, kRegReply) && parse_creg_registered(reply)) {
      return true;
    }
  }
  // Huawei modules in NDIS mode report the data connection instead.
  return at_exchange_ok(desc, device, "AT^NDISSTATQRY?", reply, kRegReply) &&
         parse_ndisstatqry_connected(reply);
}

}  // namespace

// Up to five passes of four commands, with a pause after every unsuccessful pass, the last
// included: at least 500 ms before -1.
int common_get_register_status(Bus bus, Desc desc) {
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (registered_once(desc, device)) return 0;
    std::this_thread::sleep_for(kPassPause);
  }
  return -1;
}

int common_get_signal(Bus bus, Desc desc, json_t* obj) {
  std::string device, reply;
  if (find_at_device(bus, desc, device) != 0) return -1;
  int rssi = 0;
  if (!at_exchange_ok(desc, device, "AT+CSQ", reply, kCsqReply) || parse_csq(reply, rssi) != 0) {
    return -1;
  }
  json_object_set_new(obj, "signal", json_pack("{s:i}", "rssi", rssi));
  return 0;
}

int common_get_slot(Bus bus, Desc desc) {
  std::string device, reply;
  if (find_at_device(bus, desc, device) != 0) return -1;
  // -2 means that the exchange failed; a reply without OK gives 0, as does one without a slot.
  if (!at_exchange(desc, device, "AT+QUIMSLOT?", reply, kSlotReply)) return -2;
  if (!is_ok(reply)) return 0;
  return parse_quimslot_read(reply);
}
