#pragma once
// RPC handler reporting a modem's interface settings.
#include <jansson.h>

#include "rpc/rpc.h"

// {"bus"} -> the settings keys of "network.<sec4>" (no "apns", "apn_use"; "apn" only when not
// empty), "band_info" (empty object without a modem) and "passthrough" when that service
// answers. Sets no "err_code".
TARN_RPC int get_config(json_t* args, json_t* result);
