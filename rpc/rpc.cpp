#include "rpc/rpc.h"

#include <exception>

const char* rpc_arg_string(json_t* args, const char* key) {
  return json_string_value(json_object_get(args, key));
}

int64_t rpc_arg_int(json_t* args, const char* key) {
  return json_integer_value(json_object_get(args, key));
}

bool rpc_arg_bool(json_t* args, const char* key) {
  return json_is_true(json_object_get(args, key));
}

void rpc_set_err(json_t* result, int code) {
  json_object_set_new(result, "err_code", json_integer(static_cast<json_int_t>(code)));
}

void rpc_set_err_msg(json_t* result, const char* message) {
  json_object_set_new(result, "err_msg", json_string(message));
}

int rpc_guard(json_t* result, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception&) {
  } catch (...) {
  }
  rpc_set_err(result, -1);
  return 0;
}
