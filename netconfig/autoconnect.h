#pragma once
// The automatic connection of one modem ("tarn_modem -B <bus> connect-auto") and the handlers
// that start and stop it.
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"
#include "netconfig/apn_db.h"
#include "rpc/rpc.h"

// Tries every APN of list (each {"-apn", "-user", "-password"}; one try without APN when list
// is empty) over every protocol of the model, lowest protocol bit first, writing each try into
// the modem's interface and polling netifd, until the interface comes up. The last try's
// settings stay written when none does. 0, or -2 when list is null.
int common_auto_connect(Bus bus, Desc desc, json_t* list);

// Starts "tarn_modem -B <bus> connect-auto" in the background, the bus one argument; 0 started.
int start_auto_connect(const std::string& bus);

// {"bus"}: starts the automatic connection; "err_code" -1 when the bus is missing, is no bus
// to the command line (command_line_takes_as_bus) or has no modem. The outcome is not awaited.
// Each run ends the bus's previous one (netconfig/connect_auto_run.h).
TARN_RPC int set_auto_connect(json_t* args, json_t* result);
// {"bus"}: ends that bus's running connect-auto by its pid file (end_connect_auto; nothing of
// other modems), then "network.<sec4>" gets "disabled" "1" and loses its "id"; network reload.
// The bus need not have a modem. No result keys.
TARN_RPC int disconnect(json_t* args, json_t* result);
