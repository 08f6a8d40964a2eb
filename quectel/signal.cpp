#include "quectel/signal.h"

#include "at/reply.h"
#include "modem/lookup.h"
#include "modem/signal_level.h"
#include "platform/json.h"
#include "quectel/qeng.h"

namespace {

constexpr int kServingReplySize = 1024;
// Modules echo commands by default, and four carriers alone take 255 bytes: the final OK must
// still fit.
constexpr int kCaReplySize = 2048;

// Any failure on the way counts as plain LTE.
bool query_carrier_aggregation(Desc desc, const std::string& device) {
  std::string reply;
  if (desc.send_command(device, "AT+QCAINFO", reply, kCaReplySize) != 0 || !is_ok(reply))
    return false;
  return qcainfo_has_ca(reply);
}

int rate_strength(const std::string& type, const std::array<std::string, 4>& m) {
  return get_signal_strength(type, m[0], m[1], m[2], m[3]);
}

}  // namespace

int quectel_signal(Bus bus, Desc desc, json_t* obj) {
  JsonPtr signal(json_object());
  std::string device;
  if (!signal || find_device_by_port(bus, device, desc.at_port) != 0) return -1;

  int rc = -1;
  std::string reply;
  if (desc.send_command(device, "AT+QENG=\"servingcell\"", reply, kServingReplySize) == 0 &&
      is_ok(reply)) {
    signal_rating rating{rate_strength, [&] { return query_carrier_aggregation(desc, device); }};
    rc = fill_serving_signal(reply, rating, desc.features & FEATURE_CA, signal.get());
  } else {
    json_object_set_new(signal.get(), "mode", json_integer(-1));
  }
  json_object_set_new(obj, "signal", signal.release());
  return rc;
}
