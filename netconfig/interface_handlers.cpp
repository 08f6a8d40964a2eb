/*
 * Builds one reply about a modem from its stored interface settings, its band information and the
 * passthrough service's status, each step adding its keys to the shared result and none stopping
 * the next when it finds nothing.
 */
#include "netconfig/interface_handlers.h"

#include "modem/lookup.h"
#include "netconfig/interface.h"
#include "platform/json.h"
#include "platform/ubus.h"
#include "quectel/cells.h"

namespace {

constexpr int kPassthroughTimeout = 10;

void set_band_info(const char* bus, json_t* result) {
  JsonPtr bands(json_object());
  if (bus) {
    if (const modem_desc* desc = find_modem_by_bus(bus))
      quectel_get_band_info(bus, desc, bands.get());
  }
  json_object_set_new(result, "band_info", bands.release());
}

void set_passthrough(json_t* result) {
  JsonPtr params(json_pack("{s:s}", "type", "modem"));
  JsonText text(params ? json_dumps(params.get(), 0) : nullptr);
  std::optional<std::string> reply;
  if (!text ||
      tarn_ubus_par_call("passthrough", "status", text.get(), kPassthroughTimeout, reply) != 0 ||
      !reply)
    return;
  // Text that does not parse is dropped like a failed call, so the key is there only with a usable
  // status.
  if (json_t* status = json_loads(reply->c_str(), 0, nullptr))
    json_object_set_new(result, "passthrough", status);
}

}  // namespace

TARN_RPC int get_config(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    const char* bus = rpc_arg_string(args, "bus");
    if (bus) get_interface_config(bus, result);
    set_band_info(bus, result);
    set_passthrough(result);
    return 0;
  });
}
