#pragma once
// RPC handlers of the data usage per SIM (docs/data-usage.md).
#include <jansson.h>

#include "rpc/rpc.h"

// No argument: "sims", every SIM with figures or a plan; "iccid": that SIM only (an unknown
// one answers with zero figures and the default plan). "err_code" -1 for an invalid ICCID.
TARN_RPC int get_data_usage(json_t* args, json_t* result);
// "iccid" and any of "billing_day" (1-28), "limit" (MiB, 0 for none), "warn_percent" (1-100),
// "action" ("none", "disconnect", "switch_sim"); absent fields keep their value. Invalid input
// changes nothing: "err_code" -1 and "err_msg" naming the field.
TARN_RPC int set_data_plan(json_t* args, json_t* result);
// For the modem status document: "data_plan" {"limit" (MiB), "used" (bytes up and down in the
// current period), "warn", "limit_reached"} into simcard when the SIM has a plan.
void add_data_plan_state(const std::string& iccid, json_t* simcard);
// "iccid", "scope" "today", "period" or "all"; the result is written to flash at once.
TARN_RPC int reset_data_usage(json_t* args, json_t* result);
