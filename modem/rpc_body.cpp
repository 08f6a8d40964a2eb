/*
 * Runs plain handler functions inside rpc_guard, after looking up the modem they need or while
 * walking all modems.
 */
#include "modem/rpc_body.h"

#include "modem/lookup.h"
#include "rpc/rpc.h"

int rpc_guarded(json_t* args, json_t* result, RpcBody body) {
  return rpc_guard(result, [&] { return body(args, result); });
}

int rpc_with_modem(json_t* args, json_t* result, ModemBody body) {
  return rpc_guard(result, [&] {
    std::string bus;
    // A null desc skips the body, yet the call still returns 0: the error travels in result.
    if (const modem_desc* desc = rpc_arg_modem(args, result, bus)) body(args, result, bus, *desc);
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
