#pragma once
// Owning references to jansson values.
#include <jansson.h>
#include <memory>

struct JsonDecref {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

struct JsonFree {
  void operator()(char* text) const { free(text); }
};
using JsonText = std::unique_ptr<char, JsonFree>;
