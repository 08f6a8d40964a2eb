/*
 * Reads typed arguments from a handler's JSON input and writes error fields into its result, with
 * a guard that turns exceptions into an error code.
 */
#include "rpc/rpc.h"

#include <exception>

#include "modem/lookup.h"

const char* rpc_arg_string(json_t* args, const char* key) {
  return json_string_value(json_object_get(args, key));
}

int64_t rpc_arg_int(json_t* args, const char* key) {
  return json_integer_value(json_object_get(args, key));
}

bool rpc_arg_bool(json_t* args, const char* key) {
  return json_is_true(json_object_get(args, key));
}

const modem_desc* rpc_arg_modem(json_t* args, json_t* result, std::string& bus) {
  const char* text = rpc_arg_string(args, "bus");
  const modem_desc* desc = text ? find_modem_by_bus(text) : nullptr;
  if (!desc) {
    rpc_set_err(result, -1);
    return nullptr;
  }
  // bus is written on success alone; on failure it keeps its old text.
  bus = text;
  return desc;
}

void rpc_set_err(json_t* result, int code) {
  json_object_set_new(result, "err_code", json_integer(static_cast<json_int_t>(code)));
}

void rpc_set_err_msg(json_t* result, const char* message) {
  json_object_set_new(result, "err_msg", json_string(message));
}

// Fields that body set before throwing stay in result; an earlier "err_code" is replaced by -1.
int rpc_guard(json_t* result, function_ref<int()> body) {
  try {
    return body();
  } catch (const std::exception&) {
  } catch (...) {
  }
  rpc_set_err(result, -1);
  return 0;
}
