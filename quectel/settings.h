#pragma once
// Quectel model settings, reboot, default bands and debug dumps.
//
// Every slot resolves the record's AT port, sends one command and judges the reply with is_ok.
// Values from requests never change what a command does: a text that would end a quoted AT
// string or the command line is refused before anything is sent.
#include <cstdint>
#include <string>
#include <string_view>

#include <jansson.h>

#include "modem/modem_desc.h"

// "AT+QUIMSLOT=<slot>": 0; -1 no AT port, or slot not a decimal number (nothing sent); -2 the
// exchange failed or was not OK.
int quectel_set_slot(Bus bus, Desc desc, const std::string& slot);
// "AT+CGDCONT=<apn_use>,\"IPV4V6\",\"<apn>\"": 0; -1 exchange failed, not OK, or an APN that
// cannot be quoted (nothing sent); -2 no AT port. apn_use 0: nothing sent, 0.
int quectel_set_apn(Bus bus, Desc desc, connection_settings settings);
// "AT+QICSGP=<apn_use>,2,\"<apn>\",\"<user>\",\"<password>\",<auth code>": as quectel_set_apn.
int quectel_set_auth(Bus bus, Desc desc, connection_settings settings);
// "AT+QPOWD": 0; -1 no AT port; -2 the exchange failed or was not OK.
int quectel_reboot_modem(Bus bus, Desc desc);
// The band plan of the revision "ATI" reports; the plan's reply (up to 499 bytes) goes into
// response. 0; -1 no AT port; -3 no plan for the revision (nothing more sent); -4 "ATI" failed,
// was not OK or had no "Revision:", or the plan command failed or was not OK.
int quectel_set_default_band(Bus bus, Desc desc, std::string& response);
// Appends {"cmd", "result"} per vendor debug command answered (no "AT+QCFG" ones on the
// RM520N and EM160R). 0 when one was answered; -1 otherwise or without an AT port.
int quectel_get_debug_info(Bus bus, Desc desc, json_t* array);
// 0 when the message storage "ME" can be selected; -1 otherwise, no AT port included.
int quectel_sms_env_check(Bus bus, Desc desc);
// quectel_sms_env_check, then PDP context 2 must have an address ("AT+CGPADDR"). 0 or -1.
int ep06_sms_env_check(Bus bus, Desc desc);

// The band plan command for a firmware revision text; nullptr when no plan fits.
const char* default_band_command(std::string_view revision);
// "AT+QICSGP" code of an authentication name: "NONE" 0, "PAP" 1, "CHAP" 2, "PAP/CHAP" 3, other 0.
int auth_code(std::string_view auth);
// true when the text can stand between double quotes of an AT command: no double quote, no
// control character (CR and LF included).
bool at_quotable(std::string_view text);
// An "AT+CGPADDR" reply: true when context 2 is listed with a non-empty address.
bool cgpaddr_context2_has_address(std::string_view reply);
