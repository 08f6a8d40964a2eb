#include "quectel/qscan.h"

#include <iterator>
#include <string>

#include "at/reply.h"
#include "platform/json.h"
#include "platform/text.h"
#include "quectel/bands.h"
#include "quectel/qeng.h"

namespace {

constexpr char kQscan[] = "+QSCAN:";
constexpr size_t kFieldOffset = 8;  // past "+QSCAN: "
constexpr size_t kLineMax = 1000;
constexpr size_t kTechnologySize = 128;
constexpr size_t kShortField = 8;  // mcc, mnc, rsrp, rsrq, srxlev, scs, band
constexpr size_t kLongField = 16;  // freq, pci, squal, cellid, tac, bandwidth

// Measurement: an integer, but "-" (the module could not measure it) is no value at all.
enum class FieldKind { Integer, Measurement, Text, Scs };

struct TowerField {
  const char* key;
  int index;
  size_t size;
  FieldKind kind;
};

constexpr FieldKind kInt = FieldKind::Integer;
constexpr FieldKind kMeasured = FieldKind::Measurement;
constexpr FieldKind kText = FieldKind::Text;
constexpr char kNotMeasured[] = "-";

constexpr TowerField kNrFields[] = {
    {"mcc", 1, kShortField, kInt},       {"mnc", 2, kShortField, kInt},
    {"freq", 3, kLongField, kInt},       {"pci", 4, kLongField, kInt},
    {"rsrp", 5, kShortField, kMeasured}, {"rsrq", 6, kShortField, kMeasured},
    {"srxlev", 7, kShortField, kInt},    {"scs", 8, kShortField, FieldKind::Scs},
    {"cellid", 9, kLongField, kText},    {"tac", 10, kLongField, kText},
    {"bandwidth", 11, kLongField, kInt}, {"band", 12, kShortField, kInt},
};

constexpr TowerField kLteFields[] = {
    {"mcc", 1, kShortField, kInt},       {"mnc", 2, kShortField, kInt},
    {"freq", 3, kLongField, kInt},       {"pci", 4, kLongField, kInt},
    {"rsrp", 5, kShortField, kMeasured}, {"rsrq", 6, kShortField, kMeasured},
    {"srxlev", 7, kShortField, kInt},    {"squal", 8, kLongField, kInt},
    {"cellid", 9, kLongField, kText},    {"tac", 10, kLongField, kText},
};

constexpr int kRsrpField = 5;
constexpr int kRsrqField = 6;

json_t* field_value(const std::string& text, FieldKind kind) {
  switch (kind) {
    case FieldKind::Integer:
    case FieldKind::Measurement:
      return json_integer(atoi_text(text));
    case FieldKind::Text:
      return json_string(text.c_str());
    case FieldKind::Scs:
      return json_integer(nr_scs_khz(text));
  }
  return nullptr;
}

void set_fields(const char* line, const TowerField* begin, const TowerField* end, json_t* tower) {
  for (const TowerField* f = begin; f != end; ++f) {
    const TowerField& field = *f;
    std::string text;
    if (get_at_field(line, field.index, text, field.size) != 0) continue;
    if (field.kind == kMeasured && text == kNotMeasured) continue;
    json_object_set_new(tower, field.key, field_value(text, field.kind));
  }
}

// The text of a measurement, "" when it cannot be read or was not measured (the same as an
// empty one to the rating).
std::string measurement_text(const char* line, int index) {
  std::string text;
  get_at_field(line, index, text, kShortField);
  return text == kNotMeasured ? std::string() : text;
}

}  // namespace

int qscan_tower_handle(std::string_view line, json_t* tower, const tower_strength_fn& strength) {
  // The field reader takes the last field only when CR follows it; lines come cut before it.
  std::string text(line.substr(0, line.find_first_of("\r\n")));
  text += '\r';
  const char* fields = text.c_str();

  std::string technology;
  if (get_at_field(fields, 0, technology, kTechnologySize) != 0) return -1;
  json_object_set_new(tower, "network_type", json_string(technology.c_str()));

  const bool nr = contains(technology, "NR5G");
  if (nr)
    set_fields(fields, std::begin(kNrFields), std::end(kNrFields), tower);
  else if (contains(technology, "LTE"))
    set_fields(fields, std::begin(kLteFields), std::end(kLteFields), tower);
  else
    return 0;

  // The scan reports no SINR: 10 stands in, and for LTE an RSRQ of -100 as the fourth metric.
  const std::string rsrp = measurement_text(fields, kRsrpField);
  const std::string rsrq = measurement_text(fields, kRsrqField);
  int level = 0;
  if (!rsrp.empty() && !rsrq.empty())
    level =
        nr ? strength("NR5G-SA", rsrp, "10", rsrq, {}) : strength("LTE", rsrp, "10", rsrq, "-100");
  json_object_set_new(tower, "strength", json_integer(level));
  return 0;
}

void append_qscan_towers(std::string_view reply, json_t* towers,
                         const tower_strength_fn& strength) {
  for (size_t at = reply.find(kQscan); at != std::string_view::npos;
       at = reply.find(kQscan, at + kFieldOffset)) {
    std::string_view line = reply.substr(at, kLineMax);
    line = line.substr(0, line.find_first_of("\r\n"));
    JsonPtr tower(json_object());
    if (!tower) return;
    qscan_tower_handle(line.size() > kFieldOffset ? line.substr(kFieldOffset) : "", tower.get(),
                       strength);
    json_array_append_new(towers, tower.release());
  }
}
