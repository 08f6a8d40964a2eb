#pragma once
// APN database and the automatic connection of one modem.
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

// Loads the APN database once per process; 0 when it is held (now or before), -1 otherwise.
int apn_database_to_json(const std::string& path);
// Appends the APN entries of the operator to list: 0 found or custom set used, -1 no database,
// -2 no entry matches. mnc has three digits; a two-digit match is tried second.
int find_apns_by_mccmnc(const std::string& mcc, const std::string& mnc, json_t* list);
// Tries every APN of list (or none, when it is empty) with every protocol of the model until
// the interface comes up; 0, or -2 when list is null.
int common_auto_connect(Bus bus, Desc desc, json_t* list);
