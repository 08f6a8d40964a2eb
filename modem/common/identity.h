#pragma once
// Identity and SIM queries with the identity cache.
//
// The cache is one bare value per file (no line end) under /tmp/usbnode/<bus>/modem/. Name,
// IMEI and version are served from it once written; IMSI, ICCID, phone number and operator are
// asked every time and the file only answers when the AT channel fails. Every query returns 0
// or -1 (the SIM state returns its code) and leaves out untouched when it fails.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

// SIM state codes of common_get_sim_status and every get_sim_status slot.
enum : int {
  SIM_STATE_NO_DEVICE = -1,
  SIM_STATE_PIN = 2,
  SIM_STATE_READY = 3,
  SIM_STATE_NO_ANSWER = 4,
  SIM_STATE_PUK = 5,
};

// "ATI" model or revision text, longer than the record's name; up to 63 characters. A text
// refused as too short is still left in out (-1 then); a reply without either label empties it.
int common_get_modem_name(Bus bus, Desc desc, std::string& out);
// 15 digits of "AT+GSN".
int common_get_modem_imei(Bus bus, Desc desc, std::string& out);
// First line of "AT+QGMR", which must contain the cached name; up to 63 characters.
int common_get_modem_version(Bus bus, Desc desc, std::string& out);
// Operator name of "AT+COPS?" ("AT^EONS=1", UCS-2 hex, on the E3276) in UTF-8, up to 63
// bytes; from the cache (up to 19 bytes) when the exchange fails.
int common_get_carrier(Bus bus, Desc desc, std::string& out);
// A SIM state code; "AT+CPIN?" tried five times 100 ms apart.
int common_get_sim_status(Bus bus, Desc desc);
// 15 digits of "AT+CIMI".
int common_get_sim_imsi(Bus bus, Desc desc, std::string& out);
// Digits 1-3 and 4-6 of the record's get_imsi answer (so always a three-digit MNC).
int common_get_sim_mcc_mnc(Bus bus, Desc desc, std::string& mcc, std::string& mnc);
// 20 digits (or 19 before an "F" pad) by "AT+ICCID", else by "AT+QCCID".
int common_get_sim_iccid(Bus bus, Desc desc, std::string& out);
// 20 digits (or 19 before an "F" pad) by one ICCID command ("AT+ICCID" or "AT+QCCID"); the cache when it fails to send.
int common_query_iccid(Bus bus, Desc desc, std::string& out, const char* command);
// Digits of the own number of "AT+CNUM" (at most 20); numbers of 1 to 4 digits are taken as
// unreliable and answered from the cache.
int common_get_sim_phone_number(Bus bus, Desc desc, std::string& out);

// Name and IMEI as the cache holds them, without asking the modem (metrics must not add AT
// traffic); false when not cached yet.
bool cached_modem_name(Bus bus, std::string& out);
bool cached_modem_imei(Bus bus, std::string& out);

// Keys of the modem information document. "name" falls back to the record's name; "imei" and
// "version" are left out when unknown. These three return 0.
int get_modem_name(Bus bus, Desc desc, json_t* obj);
int get_modem_imei(Bus bus, Desc desc, json_t* obj);
int get_modem_version(Bus bus, Desc desc, json_t* obj);
// "iccid", "mcc", "mnc" and "phone_number" into simcard, in that order, each key only when its
// slot answers.
void add_sim_identity_keys(Bus bus, Desc desc, json_t* simcard);
// "simcard" with the keys above when the SIM is ready. Returns -1 (callers ignore it).
int get_modem_sim_info(Bus bus, Desc desc, json_t* obj);
