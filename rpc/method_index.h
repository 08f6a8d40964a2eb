#pragma once
// Every RPC method with its arguments, in the order the web interface knows them. The RPC host
// answers rpcd's "list" from it and refuses methods it does not name. The plugin's export map
// (rpc/tarn_modem.map) lists the same methods in the same order (rpc_test checks), so a handler
// missing from both is not exported.
#include <initializer_list>
#include <string_view>
#include <vector>

#include <jansson.h>

#include "platform/api.h"

enum class RpcArgType { String, Integer, Boolean, Object };

struct RpcArg {
  const char* name;
  RpcArgType type;
};

struct RpcMethod {
  const char* name;
  // The index is one constant table: its argument lists live in read-only data and are not
  // built when the library loads.
  std::initializer_list<RpcArg> args;
};

TARN_CORE_API const std::vector<RpcMethod>& rpc_method_index();

// nullptr when the index has no such method (letter case counts).
TARN_CORE_API const RpcMethod* find_rpc_method(std::string_view name);

// rpcd's "list" form of one method: {"<arg>": <example of its type>, ...} with the examples
// "str", 32, true and {}. A new reference.
TARN_CORE_API json_t* rpc_method_signature(const RpcMethod& method);
