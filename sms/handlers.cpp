// RPC handlers of the SMS store: get_sms_list, set_sms, remove_sms, send_sms.
#include <unistd.h>

#include <climits>

#include "modem/lookup.h"
#include "modem/rpc_body.h"
#include "platform/json.h"
#include "rpc/rpc.h"

namespace {

std::string string_arg(json_t* args, const char* key) {
  const char* value = rpc_arg_string(args, key);
  return value ? value : "";
}

int int_arg(json_t* args, const char* key) {
  int64_t value = rpc_arg_int(args, key);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

using NamedSlot = void (*)(Bus bus, Desc desc, const std::string& name, int number);

// set_sms and remove_sms: the "name" argument and one number go to every modem's slot.
void walk_with_name(json_t* args, json_t* result, const char* number_key, NamedSlot slot) {
  std::string name = string_arg(args, "name");
  int number = int_arg(args, number_key);
  int walked = for_each_modem([&](const std::string& bus, const modem_desc& desc) {
    slot(bus, desc, name, number);
  });
  if (walked != 0) rpc_set_err(result, -1);
}

// The same name is tried on every modem: names are unique across the spool in practice.
void set_on_modem(Bus bus, Desc desc, const std::string& name, int status) {
  if (!desc.set_sms || status < 0) return;
  desc.set_sms(bus, desc, name, status);
  sync();
}

void remove_on_modem(Bus bus, Desc desc, const std::string& name, int scope) {
  if (desc.remove_sms) desc.remove_sms(bus, desc, scope, name);
}

}  // namespace

TARN_RPC int get_sms_list(json_t* args, json_t* result) {
  return rpc_guarded(args, result, [](json_t*, json_t* result) {
    JsonPtr list(json_array());
    bool complete = true;
    int walked = for_each_modem([&](const std::string& bus, const modem_desc& desc) {
      if (desc.get_sms_list && desc.get_sms_list(bus, desc, list.get()) != 0) complete = false;
    });
    // A spool folder that could not be read leaves messages out: no list rather than a short one.
    if (walked != 0 || !complete) rpc_set_err(result, -1);
    else json_object_set_new(result, "list", list.release());
    return 0;
  });
}

TARN_RPC int set_sms(json_t* args, json_t* result) {
  return rpc_guarded(args, result, [](json_t* args, json_t* result) {
    walk_with_name(args, result, "status", set_on_modem);
    return 0;
  });
}

TARN_RPC int remove_sms(json_t* args, json_t* result) {
  return rpc_guarded(args, result, [](json_t* args, json_t* result) {
    walk_with_name(args, result, "scope", remove_on_modem);
    return 0;
  });
}

TARN_RPC int send_sms(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, [](json_t* args, json_t* result, Bus bus, Desc desc) {
    if (!desc.send_sms) return rpc_set_err(result, -2);
    int sent = desc.send_sms(bus, desc, string_arg(args, "phone_number"), string_arg(args, "body"),
                             int_arg(args, "timeout"));
    if (sent != 0) rpc_set_err(result, sent);
  });
}
