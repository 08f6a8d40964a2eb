#pragma once
// RPC handlers of the Quectel driver: AT passthrough, cell list, reboot, firmware upgrade.
#include <optional>
#include <string>
#include <vector>

#include <jansson.h>

#include "modem/modem_desc.h"
#include "rpc/rpc.h"

// {"bus", "port", "command"} -> "response". Nothing set without a modem, port or command;
// "err_code" -2 and "err_msg" "The command too long" past 256 characters; "err_code" -1 when
// port is not one of the modem's own device nodes. "default_band" and "Auto" run the model's
// default band plan and return its result.
TARN_RPC int send_at_command(json_t* args, json_t* result);
// {"bus"} -> "cells", else "err_code" (-1 no modem, -2 no slot, or the slot's result).
TARN_RPC int get_cells_info(json_t* args, json_t* result);
// {"bus", "hw_reboot"} -> "wait_time", else "err_code". Starts the SMS gateway restart and
// re-initialisation in the background first, whatever the reboot does.
TARN_RPC int reboot_modem(json_t* args, json_t* result);
// The seven upgrade fields; no result keys. 0 started; -2 already at the target version; -3 an
// upgrade is running; -4 the built-in modem cannot be asked or a delta upgrade does not start
// from the current version; -5 a field is missing or the six passed on do not fit 512 bytes.
TARN_RPC int set_upgrade(json_t* args, json_t* result);

// true when port is a device node get_modem_ports reports for the bus: one of "devices", or
// its "at_port" ("/dev/mhi_DUN" for a PCIe module).
bool is_modem_port(Bus bus, Desc desc, const std::string& port);

// The background line run around a reboot: "<stop> sleep <reboot_wait + 3>; <start>", where
// <stop>/<start> are the SMS gateway's for models with SMS and <start> ends with
// "tarn_modem init;" for models with an init slot; "" when there is nothing to do.
std::string reboot_shell_line(Desc desc);

struct upgrade_request {
  std::string modem_url, target_version, current_version, firmware_upload, hash_type,
      hash_value, upgrade_type;
};
// All seven string fields, or nullopt when one is missing.
std::optional<upgrade_request> read_upgrade_request(json_t* args);
// "/usr/bin/modem_upgrade_check" and its six arguments, each one value unchanged; nullopt when
// the six together (each with its separator) exceed 512 bytes.
std::optional<std::vector<std::string>> upgrade_argv(const upgrade_request& request);
