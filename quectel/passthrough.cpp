// Raw AT passthrough and the cell list.
#include <cstring>

#include "modem/rpc_body.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "platform/json.h"
#include "quectel/handlers.h"

namespace {

constexpr size_t kMaxCommand = 256;
constexpr int kResponseSize = 4096;

bool same_text(json_t* value, const std::string& text) {
  // json_string_value gives null for a missing or non-string value, so such an entry matches no
  // port.
  const char* s = json_string_value(value);
  return s && text == s;
}

bool is_band_plan_word(const char* command) {
  return std::strcmp(command, "default_band") == 0 || std::strcmp(command, "Auto") == 0;
}

// The two band plan words go to the record's own routine, whose code is returned and whose text is
// set as "response" even on failure. A record without that routine gets the word sent as it
// stands, like other commands. For these a failed exchange shows only in the missing "response"
// key, as the return is 0 either way.
int pass_through(Bus bus, Desc desc, const std::string& port, const char* command,
                 json_t* result) {
  std::string response;
  if (is_band_plan_word(command) && desc.set_default_band) {
    int rc = desc.set_default_band(bus, desc, response);
    json_object_set_new(result, "response", json_string(response.c_str()));
    return rc;
  }
  if (desc.send_command(port, command, response, kResponseSize) == 0)
    json_object_set_new(result, "response", json_string(response.c_str()));
  return 0;
}

}  // namespace

// Lists the modem's ports into a scratch object and compares whole texts, first "at_port", then
// each entry of "devices". When the object cannot be created the answer is false, so the port is
// refused.
bool is_modem_port(Bus bus, Desc desc, const std::string& port) {
  JsonPtr ports(json_object());
  if (!ports) return false;
  get_modem_ports(bus, desc, ports.get());
  if (same_text(json_object_get(ports.get(), "at_port"), port)) return true;
  size_t i;
  json_t* device;
  json_array_foreach(json_object_get(ports.get(), "devices"), i, device) {
    if (same_text(device, port)) return true;
  }
  return false;
}

TARN_RPC int send_at_command(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    const char* port = rpc_arg_string(args, "port");
    const char* command = rpc_arg_string(args, "command");
    if (!bus) return 0;
    const std::string bus_name(bus);
    const modem_desc* desc = find_modem_by_bus(bus_name);
    if (!desc || !port || !command) return 0;
    // A command of 256 characters still passes; 257 are refused before the ports are listed.
    if (std::strlen(command) > kMaxCommand) {
      rpc_set_err(result, -2);
      rpc_set_err_msg(result, "The command too long");
      return 0;
    }
    // The port comes from the request: only the modem's own nodes are ever opened.
    const std::string port_name(port);
    if (!is_modem_port(bus_name, *desc, port_name)) {
      rpc_set_err(result, -1);
      return 0;
    }
    return pass_through(bus_name, *desc, port_name, command, result);
  });
}

namespace {

void answer_cells_info(json_t*, json_t* result, Bus bus, Desc desc) {
  JsonPtr cells(json_array());
  if (!desc.get_cells_info) {
    rpc_set_err(result, -2);
    return;
  }
  int rc = desc.get_cells_info(bus, desc, cells.get());
  if (rc != 0) {
    rpc_set_err(result, rc);
    return;
  }
  // release() gives up the array because json_object_set_new takes over the reference; on the
  // early returns above, cells still owns it.
  json_object_set_new(result, "cells", cells.release());
}

}  // namespace

TARN_RPC int get_cells_info(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, answer_cells_info);
}
