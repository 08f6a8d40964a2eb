#pragma once
// Handler bodies as plain functions under one rpc_guard: every handler that wraps its own
// lambda carries its own std::function code on the router, these share one.
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

using RpcBody = int (*)(json_t* args, json_t* result);
using ModemBody = void (*)(json_t* args, json_t* result, Bus bus, Desc desc);
using ModemStep = void (*)(Bus bus, Desc desc, json_t* result);

// rpc_guard over body(args, result).
int rpc_guarded(json_t* args, json_t* result, RpcBody body);

// For the modem named by "bus": body(args, result, bus, desc) under rpc_guard; without one
// rpc_arg_modem has set "err_code" -1. Returns 0.
int rpc_with_modem(json_t* args, json_t* result, ModemBody body);

// The all-modem handlers that only fill result: step for each modem of the walk under
// rpc_guard; an empty bus list sets "err_code" -1. Returns 0.
int rpc_walk_modems(json_t* result, ModemStep step);
