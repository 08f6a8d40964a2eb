#pragma once
// The APN database "/var/run/modem/apn-config.json" and the administrator's custom APN sets.
//
// Database: {"apn": [{"-mcc": "262", "-mnc": "01", "-apn": "internet.t-mobile",
// "-user": "t-mobile", "-password": "tm"}, ...]}; other members are carried along unread.
#include <string>
#include <string_view>

#include <jansson.h>

// Loads the database once per process and keeps it; 0 when it is held (loaded now or before),
// -1 otherwise. A file under 24 bytes counts as missing; one that does not parse is tried again
// at the next call.
int apn_database_to_json(const std::string& path);

// Appends the APNs of the SIM's operator to list. mcc and mnc as the SIM gives them (a
// three-digit MNC). A named custom set ("tarnmodem.global.custom_apn") replaces the database:
// when /etc/<name>.type lists mcc followed by mnc, {"-mnc", "-mcc", "-apn"} per configured APN;
// 0 whether or not it applies. Else the loaded database: 0 found, -1 no database or no "apn"
// array, -2 no entry matches.
int find_apns_by_mccmnc(const std::string& mcc, const std::string& mnc, json_t* list);

// The database lookup over a parsed database: the entries with this "-mcc" and "-mnc" (an
// "-apn" present), in database order; when none match the three MNC digits, those matching
// the first two. Return values as find_apns_by_mccmnc.
int find_apns_in_database(const json_t* db, std::string_view mcc, std::string_view mnc,
                          json_t* list);
