/*
 * Holds the constant table of RPC methods and answers three questions from it: the whole list, one
 * method by name, and the example arguments of one method. The table is copied once into a vector
 * on first use, and the lookup hands out pointers into that vector. The vector is const and lives
 * until the process ends, so callers may keep those pointers and must not free them.
 */
#include "rpc/method_index.h"

#include <iterator>

namespace {

constexpr RpcArgType S = RpcArgType::String;
constexpr RpcArgType I = RpcArgType::Integer;
constexpr RpcArgType B = RpcArgType::Boolean;
constexpr RpcArgType O = RpcArgType::Object;

// Each row is a method name and its arguments; an empty list means the method takes none. The
// table describes arguments to callers and checks nothing itself, so the names and types here must
// be kept in step with what the handlers read.
constexpr RpcMethod kIndex[] = {
    {"get_info", {}},
    {"get_status", {}},
    {"get_name", {}},
    {"get_sim_signal", {}},
    {"get_sim_info", {}},
    {"get_debug_msg", {{"bus", S}}},
    {"get_signals", {{"time", I}}},
    {"set_cell_tower",
     {{"bus", S}, {"slot", I}, {"lock", B}, {"network_type", S}, {"pci", I}, {"freq", I},
      {"band", I}, {"scs", I}, {"mnc", I}, {"mcc", I}, {"srxlev", I}, {"squal", I},
      {"bandwidth", I}, {"cellid", S}, {"tac", S}, {"confirm_within", I}}},
    {"get_cell_tower", {}},
    {"scan_cell_tower", {{"bus", S}}},
    {"reset_traffic_count", {{"bus", S}}},
    {"set_traffic_auto_save", {{"bus", S}, {"enable", B}}},
    {"get_traffic_config", {{"bus", S}}},
    {"send_at_command", {{"bus", S}, {"port", S}, {"command", S}}},
    {"reboot_modem", {{"bus", S}, {"hw_reboot", B}}},
    {"get_cells_info", {{"bus", S}}},
    {"set_upgrade",
     {{"modem_url", S}, {"target_version", S}, {"current_version", S}, {"firmware_upload", S},
      {"hash_type", S}, {"hash_value", S}, {"upgrade_type", S}}},
    {"get_sms_list", {}},
    {"set_sms", {{"name", S}, {"status", I}}},
    {"remove_sms", {{"name", S}, {"scope", I}}},
    {"send_sms", {{"bus", S}, {"phone_number", S}, {"body", S}, {"timeout", I}}},
    {"get_config", {{"bus", S}}},
    {"set_connect", {{"bus", S}, {"mode", I}, {"config", O}, {"confirm_within", I}}},
    {"set_slot_config",
     {{"bus", S}, {"enable_switch", B}, {"current_sim", S}, {"main_sim", S},
      {"failover_interval", S}, {"enable_timing", B}, {"hour", S}, {"min", S},
      {"sim1_profile", S}, {"sim2_profile", S}, {"sim1_config", O}, {"sim2_config", O},
      {"confirm_within", I}}},
    {"get_slot_config", {{"bus", S}}},
    {"remove_profile", {{"id", S}}},
    {"get_profile_list", {{"bus", S}}},
    {"set_auto_connect", {{"bus", S}}},
    {"disconnect", {{"bus", S}}},
    {"get_level_config", {}},
    {"get_watchdog_status", {{"bus", S}}},
    {"confirm_radio_change", {{"bus", S}}},
    {"get_data_usage", {{"iccid", S}}},
    {"set_data_plan",
     {{"iccid", S}, {"billing_day", I}, {"limit", I}, {"warn_percent", I}, {"action", S}}},
    {"reset_data_usage", {{"iccid", S}, {"scope", S}}},
    {"send_ussd", {{"bus", S}, {"code", S}, {"timeout", I}}},
    {"cancel_ussd", {{"bus", S}}},
};

// Returns a new reference, which json_object_set_new in rpc_method_signature takes over. The
// switch has no default, so a compiler can warn when a new type lacks a case; null is reached just
// for a value outside the enum.
json_t* example_value(RpcArgType type) {
  switch (type) {
    case RpcArgType::String:
      return json_string("str");
    case RpcArgType::Integer:
      return json_integer(32);
    case RpcArgType::Boolean:
      return json_true();
    case RpcArgType::Object:
      return json_object();
  }
  return json_null();
}

}  // namespace

const std::vector<RpcMethod>& rpc_method_index() {
  // Copying a row copies its initializer_list, not the arguments behind it: both still point at
  // the arrays of kIndex. That works because those arrays have static storage.
  static const std::vector<RpcMethod> index(std::begin(kIndex), std::end(kIndex));
  return index;
}

const RpcMethod* find_rpc_method(std::string_view name) {
  for (const RpcMethod& method : rpc_method_index())
    if (name == method.name) return &method;
  return nullptr;
}

// The row of set_traffic_auto_save becomes {"bus": "str", "enable": true}; a method without
// arguments gives {}.
json_t* rpc_method_signature(const RpcMethod& method) {
  json_t* signature = json_object();
  for (const RpcArg& arg : method.args)
    json_object_set_new(signature, arg.name, example_value(arg.type));
  return signature;
}
