// The RPC argument readers: one argument object (JSON text) read as the handlers read it.
//   input: <JSON text>
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "modem/signal_level.h"
#include "netconfig/settings.h"
#include "platform/json.h"
#include "quectel/handlers.h"
#include "rpc/method_index.h"
#include "rpc/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  std::string_view text = in.rest();
  JsonPtr args(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, nullptr));
  if (!args) return 0;
  // Every argument name the methods know, read as each type.
  for (const RpcMethod& method : rpc_method_index()) {
    for (const RpcArg& arg : method.args) {
      const char* value = rpc_arg_string(args.get(), arg.name);
      if (value && !json_is_string(json_object_get(args.get(), arg.name))) std::abort();
      rpc_arg_int(args.get(), arg.name);
      rpc_arg_bool(args.get(), arg.name);
    }
  }
  settings_from_json(args.get());
  settings_from_json(json_object_get(args.get(), "config"));
  if (std::optional<upgrade_request> upgrade = read_upgrade_request(args.get())) {
    if (std::optional<std::vector<std::string>> argv = upgrade_argv(*upgrade); argv && argv->empty())
      std::abort();
  }
  JsonPtr result(json_object());
  rpc_set_err(result.get(), static_cast<int>(rpc_arg_int(args.get(), "err_code")));
  return 0;
}
