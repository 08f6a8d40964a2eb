#pragma once
// Owning references to jansson values.
#include <jansson.h>
#include <memory>
#include <string>

struct JsonDecref {
  void operator()(json_t* value) const { json_decref(value); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

struct JsonFree {
  void operator()(char* text) const { free(text); }
};
using JsonText = std::unique_ptr<char, JsonFree>;

// Sets obj[key] to a new string of value.
void set_json_string(json_t* obj, const char* key, const std::string& value);
