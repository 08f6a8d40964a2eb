#pragma once
// RPC handlers of USSD (docs/ussd.md).
#include <jansson.h>

#include "rpc/rpc.h"

// "bus", "code" ("*100#" or a menu answer such as "1"), "timeout" in seconds (1-60, default
// 30). Sends AT+CUSD=1,"<code>",15 and waits under the AT lock for the network's "+CUSD:" line
// after the OK: {"status", "text" (decoded UTF-8), "dcs" when given}. Status 1 leaves the
// session open for the next code; a code that is not a digits-only menu answer then cancels
// it first. Errors: -1 no modem, a refused code ("err_msg" "invalid code", nothing sent) or the
// modem's ERROR; -2 the model's channel cannot wait for the line; -3 no reply within the
// timeout (the request is cancelled).
TARN_RPC int send_ussd(json_t* args, json_t* result);
// "bus": AT+CUSD=2 ends the session. -1 no modem or no OK.
TARN_RPC int cancel_ussd(json_t* args, json_t* result);
