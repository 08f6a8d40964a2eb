#pragma once
// The settings of one modem connection, handed by reference between the configuration writers.
// A text field is either absent (not written to UCI) or a string (an empty string is written as
// an empty value).
#include <cstdint>
#include <optional>
#include <string>

struct connection_settings {
  std::optional<std::string> id;           // APN profile section in "apnprofile"
  std::optional<std::string> description;  // profile description
  std::optional<std::string> protocol;     // "qmi", "qcm", "directip", "wwan", "callip", "ncm", "3g"
  std::optional<std::string> device;       // control device, "/dev/cdc-wdm0"
  std::optional<std::string> service;
  std::optional<std::string> auth;         // "NONE", "PAP", "CHAP", "PAP/CHAP"
  std::optional<std::string> apn;
  std::optional<std::string> apns;         // JSON text, stored and returned only
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> pin_code;
  std::optional<std::string> dial_number;
  std::optional<std::string> mtu;
  std::optional<std::string> band_list;    // JSON text
  bool roaming = false;
  bool band_enable = false;
  int32_t band_filter_mode = 0;
  int32_t ttl = 0;
  int32_t ttl_ipv6 = 0;
  int32_t apn_use = 0;                     // PDP context number for set_apn/set_auth; 0 = none
};
