#pragma once
// One supported model: identity, port map, protocol and feature bits, and the operation slots.
// Callers never branch on the model; they call a slot. An empty slot means "not supported"
// (RPC error -2). Slots marked "always filled" are called without a null test.
//
// Out texts are std::string; each implementation cuts its value to the size the callers'
// buffers had (given per slot), so what a caller sees is the same as with a fixed buffer.
#include <cstdint>
#include <string>
#include <string_view>

#include <jansson.h>

#include "netconfig/connection_settings.h"

// protocols bits
enum : uint32_t {
  PROTO_QMI = 0x01,
  PROTO_QCM = 0x02,
  PROTO_DIRECTIP = 0x04,
  PROTO_WWAN = 0x08,
  PROTO_CALLIP = 0x10,
  PROTO_NCM = 0x20,
  PROTO_3G = 0x40,
};

// features bits
enum : uint32_t {
  FEATURE_RAW_IP = 0x02,
  FEATURE_SMS = 0x04,
  FEATURE_CA = 0x08,
  FEATURE_QCFG_UNSUPPORT = 0x10,
  FEATURE_LOCK_TOWER = 0x20,
  FEATURE_SIGNAL = 0x40,
};

struct modem_desc;
using Bus = const std::string&;
using Desc = const modem_desc&;

struct modem_desc {
  const char* name;
  const char* vendor;
  uint32_t product_id;
  uint32_t vendor_id;
  int32_t port_count;
  int32_t at_port;
  int32_t data_port;
  int32_t qmi_port;
  int32_t reboot_wait;
  const char* bus_type;  // "PCIE" or nullptr
  uint32_t protocols;
  uint32_t features;

  int (*init)(Bus, Desc);
  // AT channel contract: 0 reply received, -1 failure/no answer, -2 lock not obtained. The reply
  // is cut to size-1 bytes (size <= 0 means 4096). Always filled.
  int (*send_command)(const std::string& device, const std::string& command, std::string& reply,
                      int size);
  // send_command, then the module's line starting with await_prefix after the OK, at most
  // wait_ms (at/serial.h): 0 with it, -3 without it; empty when the channel cannot wait.
  int (*send_command_await)(const std::string& device, const std::string& command,
                            std::string_view await_prefix, int wait_ms, std::string& reply,
                            int size);
  int (*get_name)(Bus, Desc, std::string& out);           // 64
  int (*get_imei)(Bus, Desc, std::string& out);           // 64, always filled
  int (*get_version)(Bus, Desc, std::string& out);        // 64
  int (*get_carrier)(Bus, Desc, std::string& out);        // 64, always filled
  int (*get_signal)(Bus, Desc, json_t* obj);              // sets "signal"
  int (*get_slot)(Bus, Desc);                             // 1 or 2
  int (*set_slot)(Bus, Desc, const std::string& slot);
  int (*get_sim_status)(Bus, Desc);                       // always filled
  int (*get_register_status)(Bus, Desc);
  int (*get_imsi)(Bus, Desc, std::string& out);           // 16, always filled
  int (*get_mcc_mnc)(Bus, Desc, std::string& mcc, std::string& mnc);  // 4 each
  int (*get_iccid)(Bus, Desc, std::string& out);          // 21
  int (*get_phone_number)(Bus, Desc, std::string& out);   // 21
  int (*get_cells_info)(Bus, Desc, json_t* array);
  int (*set_apn)(Bus, Desc, connection_settings settings);
  int (*set_auth)(Bus, Desc, connection_settings settings);
  int (*reboot)(Bus, Desc);
  int (*get_sms_list)(Bus, Desc, json_t* array);
  int (*set_sms)(Bus, Desc, const std::string& name, int status);
  int (*remove_sms)(Bus, Desc, int scope, const std::string& name);
  int (*send_sms)(Bus, Desc, const std::string& phone, const std::string& body, int timeout);
  int (*sms_env_check)(Bus, Desc);
  int (*set_default_band)(Bus, Desc, std::string& response);
  int (*traffic_count)(Bus, Desc, int64_t& sent, int64_t& received);
  int (*reset_traffic)(Bus, Desc);
  int (*set_traffic_auto_save)(Bus, Desc, int enable);
  int (*get_traffic_config)(Bus, Desc);
  int (*get_debug_info)(Bus, Desc, json_t* array);
  int (*get_vendor_debug_info)(Bus, Desc, json_t* array);

  const modem_desc* next;
};
