/*
 * Finds a working connection by trial: each APN entry is combined with the model's protocols,
 * written to the interface and polled until one try comes up. The RPC handlers do not wait for
 * that; set_auto_connect starts a detached process for it. disconnect ends that process before it
 * disables the section, because a run still going would rebuild the section and set "disabled"
 * back to "0".
 */
#include "netconfig/autoconnect.h"

#include <unistd.h>

#include <optional>

#include "cli/arguments.h"
#include "modem/common/documents.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/connect_auto_run.h"
#include "netconfig/interface.h"
#include "platform/board.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/uci.h"

namespace {

constexpr int kProtocolBits = 32;
constexpr int kStatusPolls = 10;
constexpr size_t kProtocolNameSize = 32;
constexpr size_t kDeviceNodeSize = 64;

// A missing or non-string member becomes an absent setting, so no value is written for it; an
// empty string stays a value.
std::optional<std::string> text_of(const json_t* entry, const char* key) {
  const char* s = json_string_value(json_object_get(entry, key));
  if (!s) return std::nullopt;
  return std::string(s);
}

// entry null: a try without APN or credentials.
connection_settings attempt_settings(Bus bus, Desc desc, int proto, const json_t* entry) {
  connection_settings settings;
  std::string name, device;
  proto_to_string(proto, name);
  // A failed lookup leaves an empty device that still counts as given, so write_device does not
  // look for the QMI port instead.
  if (proto_to_device(bus, desc, proto, device) != 0) device.clear();
  settings.protocol = cut_to_buffer(std::move(name), kProtocolNameSize);
  settings.device = cut_to_buffer(std::move(device), kDeviceNodeSize);
  settings.apn = text_of(entry, "-apn");
  settings.username = text_of(entry, "-user");
  settings.password = text_of(entry, "-password");
  settings.roaming = true;
  return settings;
}

bool attempt(Bus bus, Desc desc, int proto, const json_t* entry) {
  connection_settings settings = attempt_settings(bus, desc, proto, entry);
  set_modem_config(bus, desc, settings);
  // SIM 0 leaves the choice of the copy to sim_in_use.
  if (dual_sim_board()) set_modem_dual_sim(bus, desc, settings, 0);
  // Each try is slow: set_modem_config pauses three seconds for the reload before this polling
  // even starts.
  return connect_status_poll(bus, desc, kStatusPolls) == 0;
}

bool attempt_each_protocol(Bus bus, Desc desc, const json_t* entry) {
  for (int bit = 0; bit < kProtocolBits; ++bit) {
    // With protocols 0x5 the tries are 1 and then 4; the first that connects ends the loop and
    // leaves its settings written.
    uint32_t proto = uint32_t{1} << bit;
    if ((desc.protocols & proto) && attempt(bus, desc, static_cast<int>(proto), entry))
      return true;
  }
  return false;
}

}  // namespace

int common_auto_connect(Bus bus, Desc desc, json_t* list) {
  if (!list) return -2;
  if (json_array_size(list) == 0) {
    // The outcome is dropped: 0 means the tries were made, not that the modem is online.
    attempt_each_protocol(bus, desc, nullptr);
    return 0;
  }
  for (size_t i = 0; const json_t* entry = json_array_get(list, i); ++i) {
    if (attempt_each_protocol(bus, desc, entry)) return 0;
  }
  return 0;
}

int start_auto_connect(const std::string& bus) {
  return spawn_detached({"tarn_modem", "-B", bus, "connect-auto"});
}

TARN_RPC int set_auto_connect(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    // A bus the command line would not take as one starts a program that only prints usage.
    if (!bus || !command_line_takes_as_bus(bus) || !find_modem_by_bus(bus)) {
      rpc_set_err(result, -1);
      return 0;
    }
    start_auto_connect(bus);
    return 0;
  });
}

TARN_RPC int disconnect(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    if (!bus) return 0;
    // Only this bus's run, by its pid file: other modems' connections and a running "init"
    // go on.
    end_connect_auto(bus);
    std::string section;
    bus_to_uci_section(bus, section);
    if (TuciHandle ctx = tuci_init()) {
      // The options need a section: a bus without one gets an interface holding only these.
      tuci_set_name(ctx.get(), "network", section, nullptr, "interface");
      tuci_set_name(ctx.get(), "network", section, "disabled", "1");
      tuci_set_name(ctx.get(), "network", section, "id", "");
      tuci_commit(ctx.get(), "network");
    }
    sync();
    platform_network_reload();
    return 0;
  });
}
