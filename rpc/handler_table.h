#pragma once
// The core's RPC handlers in the order of the plugin's export map (rpc/tarn_modem.map), for
// the plugin's exported functions to call. Both sides are generated from the map at build time.
#include <jansson.h>

#include "platform/api.h"

using RpcHandler = int (*)(json_t* args, json_t* result);

extern "C" TARN_CORE_API const RpcHandler tarn_rpc_handlers[];
