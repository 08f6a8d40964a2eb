/*
 * Answers cell and band queries by finding the modem's AT device, sending it commands and passing
 * the replies on to fill the caller's JSON. Both entry points give up before sending anything when
 * the device is not found; after that, a failed command only leaves its part of the result out.
 */
#include "quectel/cells.h"

#include "at/reply.h"
#include "at/serial.h"
#include "modem/lookup.h"
#include "modem/signal_level.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"
#include "quectel/bands.h"
#include "quectel/qeng.h"

namespace {

constexpr int kCellReplySize = 1024;
constexpr int kAtiReplySize = 400;
constexpr size_t kModelSize = 64;

int rate_level(const std::string& type, const std::string& metric, int value) {
  return get_signal_level(type, metric, value);
}

// The cached model name, else the "Revision:" of ATI; "" when neither answers.
std::string model_text(Bus bus, Desc desc, const std::string& device) {
  std::string model;
  // A cached name saves sending ATI to the modem.
  if (read_file_oneline("/tmp/usbnode/" + bus + "/modem/name", model, kModelSize) == 0)
    return model;
  std::string reply;
  if (desc.send_command(device, "ATI", reply, kAtiReplySize) != 0 || !is_ok(reply)) return "";
  return parse_ati_revision(reply).value_or("");
}

void set_band_list(json_t* obj, const char* technology) {
  JsonPtr bands(json_array());
  if (!bands) return;
  get_band_list(technology, bands.get());
  // Jansson takes over the reference here, so the pointer has to release it first.
  json_object_set_new(obj, technology, bands.release());
}

}  // namespace

int quectel_get_cells_info(Bus bus, Desc desc, json_t* array) {
  std::string device;
  if (find_device_by_port(bus, device, desc.at_port) != 0) return -2;

  std::string reply;
  // A failure here only skips the serving cells; the neighbour query still runs.
  if (desc.send_command(device, "AT+QENG=\"servingcell\"", reply, kCellReplySize) == 0 &&
      is_ok(reply))
    append_serving_cells(reply, rate_level, array);

  // The neighbour list always goes over the serial channel, whatever the record's slot.
  reply.clear();
  // Serving cells already appended stay in the array, so a failure here still returns 0.
  if (send_command(device, "AT+QENG=\"neighbourcell\"", reply, kCellReplySize) != 0 ||
      !is_ok(reply))
    return 0;
  append_neighbour_cells(reply, array);
  return 0;
}

int quectel_get_band_info(Bus bus, const modem_desc* desc, json_t* obj) {
  std::string device;
  if (!desc || find_device_by_port(bus, device, desc->at_port) != 0) return -1;
  // Only the RM520NGL has the NR records of the band table.
  static constexpr const char* kTechnologies[] = {"LTE", "NR-SA", "NR-NSA"};
  // The count takes entries from the front, so "LTE" must stay first; an unknown model gets LTE
  // alone.
  const size_t count = contains(model_text(bus, *desc, device), "RM520NGL") ? 3 : 1;
  for (size_t i = 0; i < count; ++i) set_band_list(obj, kTechnologies[i]);
  return 0;
}
