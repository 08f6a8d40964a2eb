#pragma once
// Shared conventions of the RPC handlers.
//
// A handler is a C function named exactly as its method:
//   TARN_RPC int get_info(json_t* args, json_t* result);
// tarn_modem.so exports that name for every method in its export map (rpc/tarn_modem.map); the
// exported function, generated from the map, calls the handler in the core library.
// args is borrowed; every value put into result is handed over (json_object_set_new), so the
// caller's release of result frees everything. Failures are reported as "err_code" (a JSON
// integer) and the handler returns 0 unless its method says otherwise. Nothing throws across
// the C boundary: wrap the body in rpc_guard().
#include <cstdint>
#include <string>

#include <jansson.h>

#include "platform/function_ref.h"

#define TARN_RPC extern "C"

// A missing key or a non-string value reads as absent (nullptr).
const char* rpc_arg_string(json_t* args, const char* key);
// json_integer_value semantics: missing or not an integer reads as 0.
int64_t rpc_arg_int(json_t* args, const char* key);
// Only a present JSON true is true ("true" or 1 read as false).
bool rpc_arg_bool(json_t* args, const char* key);

struct modem_desc;
// The modem named by the "bus" argument, with its text in bus; nullptr after setting
// "err_code" -1 when "bus" is missing or names no modem.
const modem_desc* rpc_arg_modem(json_t* args, json_t* result, std::string& bus);

// Sets "err_code" to code (sign-extended to 64 bits).
void rpc_set_err(json_t* result, int code);
void rpc_set_err_msg(json_t* result, const char* message);

// Runs body; an escaping exception becomes "err_code" -1 and the return value 0.
int rpc_guard(json_t* result, function_ref<int()> body);
