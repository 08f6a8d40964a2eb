#pragma once
// Tower scan and lock of the router's built-in Quectel modem. The commands go through the "AT"
// service in its long mode ("sp"), so only a built-in modem answers. The locked cell is kept in
// the tarnmodem sections "tower_sim" (single SIM), "tower_sim1" and "tower_sim2" for display;
// nothing re-applies it.
#include <jansson.h>

#include "rpc/rpc.h"

// RPC: "towers", one object per "+QSCAN:" line of "AT+QSCAN=3,1" in reply order. Returns 0,
// or -1 with nothing set when the bus has no modem or AT port, or the scan fails.
TARN_RPC int scan_cell_tower(json_t* args, json_t* result);

// RPC: with "lock" true, locks the modem to the cell given by the tower keys (the NR command
// only for "network_type" exactly "NR5G") and stores it in the slot's section; otherwise
// releases the lock and removes that section. Either way the modem's network interface is
// then disabled and enabled again, which takes 11 s. Returns 0 with nothing set; -1 on
// failure, with "err_code" -1 and "err_msg" "Lock tower failed!" only when the lock command is
// refused (nothing is then committed). A negative "slot" is refused before anything is sent.
// With "confirm_within" (60-900 s) the change is tentative (watchdog/radio_change.h): out of
// range, or while another change of the bus waits for confirmation, it is refused with
// "err_code" -1 and -1.
TARN_RPC int set_cell_tower(json_t* args, json_t* result);

// RPC: the stored locks, "slot" on a single-SIM router, "slot1" and "slot2" on a dual-SIM one;
// an empty object for a slot without a lock. Returns 0.
TARN_RPC int get_cell_tower(json_t* args, json_t* result);
