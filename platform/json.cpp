#include "platform/json.h"

// Out of line: the handlers of every folder call it, and inlined it repeats at each call.
void set_json_string(json_t* obj, const char* key, const std::string& value) {
  json_object_set_new(obj, key, json_string(value.c_str()));
}
