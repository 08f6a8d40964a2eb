/*
 * Turns option text into typed JSON and adds it to a reply object, leaving out keys whose kind or
 * text yields no value.
 */
#include "netconfig/option_json.h"

#include "platform/text.h"

void put_option(json_t* obj, const char* key, OptionKind kind, const std::string& value) {
  json_t* item = nullptr;
  switch (kind) {
    case OptionKind::text:
      item = json_string(value.c_str());
      break;
    case OptionKind::number:
      item = json_integer(decimal_number(value));
      break;
    case OptionKind::flag:
      item = json_boolean(value.rfind('1', 0) == 0);
      break;
    default:
      if (value.empty()) return;
      if (kind == OptionKind::text_if_any) item = json_string(value.c_str());
      else if (kind == OptionKind::number_if_any) item = json_integer(decimal_number(value));
      else item = json_loads(value.c_str(), 0, nullptr);
  }
  // Still null when the text is not valid UTF-8 or its JSON does not parse; the key is then left
  // out.
  if (item) json_object_set_new(obj, key, item);
}

bool put_roaming_and_band(json_t* obj, const std::string& roaming, const std::string& band_enable) {
  const bool roams = roaming.empty() || decimal_number(roaming) != 0;
  json_object_set_new(obj, "roaming", json_boolean(roams));
  const long long band = band_enable.empty() ? 0 : decimal_number(band_enable);
  json_object_set_new(obj, "band_enable", json_boolean(band != 0));
  // Only 1 counts here: a stored 2 reports "band_enable" as true, yet the filter keys stay out.
  return band == 1;
}
