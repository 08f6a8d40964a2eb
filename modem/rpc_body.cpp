#include "modem/rpc_body.h"

#include "modem/lookup.h"
#include "rpc/rpc.h"

namespace {

// Each closure holds at most two pointers (a reference to such a call on the stack), so
// std::function keeps it in place rather than in a heap copy.
template <typename Body>
struct Call {
  json_t* args;
  json_t* result;
  Body body;
};

}  // namespace

int rpc_guarded(json_t* args, json_t* result, RpcBody body) {
  Call<RpcBody> call{args, result, body};
  return rpc_guard(result, [&call] { return call.body(call.args, call.result); });
}

int rpc_with_modem(json_t* args, json_t* result, ModemBody body) {
  Call<ModemBody> call{args, result, body};
  return rpc_guard(result, [&call] {
    std::string bus;
    if (const modem_desc* desc = rpc_arg_modem(call.args, call.result, bus))
      call.body(call.args, call.result, bus, *desc);
    return 0;
  });
}

int rpc_walk_modems(json_t* result, ModemStep step) {
  return rpc_guard(result, [result, step] {
    if (for_each_modem([result, step](Bus bus, Desc desc) { step(bus, desc, result); }) != 0)
      rpc_set_err(result, -1);
    return 0;
  });
}
