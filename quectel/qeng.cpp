#include "quectel/qeng.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <initializer_list>

#include "at/reply.h"
#include "platform/text.h"
#include "quectel/bands.h"
#include "platform/board.h"
#include "platform/json.h"

namespace {

constexpr size_t kLineMax = 1000;
// Field buffers of the modules' replies, with room for the terminator.
constexpr size_t kMeasurementSize = 10;
constexpr size_t kTypeSize = 100;
constexpr size_t kStateSize = 32;
constexpr size_t kCellFieldSize = 100;
constexpr size_t kModelSize = 64;

std::string_view up_to_line_end(std::string_view text) {
  return text.substr(0, text.find_first_of("\r\n"));
}

void set_int(json_t* obj, const char* key, int value) {
  json_object_set_new(obj, key, json_integer(value));
}

void set_text(json_t* obj, const char* key, const char* value) {
  json_object_set_new(obj, key, json_string(value));
}

}  // namespace

int atoi_text(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::vector<std::string> qeng_lines(std::string_view reply) {
  std::vector<std::string> lines;
  for (size_t at = reply.find("+QENG:"); at != std::string_view::npos;
       at = reply.find("+QENG:", at + 12)) {
    lines.emplace_back(up_to_line_end(reply.substr(at)).substr(0, kLineMax));
  }
  return lines;
}

// ---- serving-cell signal --------------------------------------------------------------------

namespace {

// Which lines a row of a technology table stands for: the technology field holds type_key, or
// the text of the line holds line_key. A row with neither takes every line.
struct technology_match {
  const char* type_key;
  const char* line_key;
};

bool matches(const technology_match& m, std::string_view type, std::string_view line) {
  if (!m.type_key && !m.line_key) return true;
  return (m.type_key && contains(type, m.type_key)) || (m.line_key && contains(line, m.line_key));
}

// The first row of the table that stands for the line; the last row takes every line.
template <typename Row, size_t N>
const Row& technology_row(const Row (&table)[N], std::string_view type, std::string_view line) {
  for (const Row& row : table)
    if (matches(row.match, type, line)) return row;
  return table[N - 1];
}

// A measurement of the signal report: its key, its field and the argument m1..m4 (0-3) of the
// rating its text goes to.
struct signal_field {
  const char* key;
  int index;
  int slot;
};

struct signal_technology {
  technology_match match;
  const char* network_type;  // nullptr: not reported
  bool type_is_name;         // the technology field as sent is the network type
  int code;
  bool rated;
  bool shifted;              // the fields sit two further on in a "servingcell" line
  signal_field fields[4];    // in field order; unused entries have no key
};

// Tried in order: "TDSCDMA" and "WCDMA" name CDMA too, so they come before it.
constexpr signal_technology kSignalTechnologies[] = {
    {{"LTE", nullptr}, "LTE", false, 4, true, true,
     {{"rsrp", 11, 0}, {"rsrq", 12, 3}, {"rssi", 13, 2}, {"sinr", 14, 1}}},
    {{"NR5G-SA", nullptr}, "NR5G-SA", false, 5, true, false,
     {{"rsrp", 12, 0}, {"rsrq", 13, 2}, {"sinr", 14, 1}}},
    {{nullptr, "NR5G-NSA"}, "NR5G-NSA", false, 51, false, false, {}},
    {{"WCDMA", nullptr}, "WCDMA", false, 3, true, false, {{"rscp", 10, 0}, {"ecio", 11, 1}}},
    {{"TDSCDMA", nullptr}, "TDSCDMA", false, 3, true, false,
     {{"rssi", 8, 0}, {"rscp", 9, 1}, {"ecio", 10, 2}}},
    {{"CDMA", "HDR"}, "", true, 3, true, false, {{"ecio", 9, 0}}},
    {{"GSM", nullptr}, "GSM", false, 2, true, false, {}},
    {{nullptr, nullptr}, nullptr, false, 4, true, false, {}},
};

// Idle ("NOCONN") and with a data connection up ("CONNECT", nearly always on a router) the
// line carries live measurements; while searching ("SEARCH") or camped for emergency calls only
// ("LIMSRV") it does not.
bool accepted_state(const std::string& state) {
  return state.empty() || state == "NOCONN" || state == "CONNECT";
}

}  // namespace

std::optional<qeng_signal> parse_qeng_signal_line(std::string_view line) {
  // Fields start past "+QENG: ".
  const std::string fields(line.size() > 7 ? line.substr(7) : std::string_view());
  const bool serving = contains(fields, "servingcell");
  std::string text;
  if (serving && get_at_field(fields.c_str(), 1, text, kStateSize) == 0 && !accepted_state(text))
    return std::nullopt;
  qeng_signal s;
  if (get_at_field(fields.c_str(), serving ? 2 : 0, s.type, kTypeSize) != 0) return std::nullopt;

  const signal_technology& t = technology_row(kSignalTechnologies, s.type, fields);
  if (t.network_type) s.network_type = t.type_is_name ? s.type : t.network_type;
  s.code = t.code;
  s.rated = t.rated;
  const int shift = t.shifted && serving ? 2 : 0;
  for (const signal_field& f : t.fields) {
    if (!f.key) break;
    // A field the line does not have leaves its rating argument at "0".
    if (get_at_field(fields.c_str(), f.index + shift, text, kMeasurementSize) != 0) continue;
    s.measurements.emplace_back(f.key, atoi_text(text));
    s.strength_args[f.slot] = text;
  }
  return s;
}

int fill_serving_signal(std::string_view reply, const signal_rating& rating, bool ca_support,
                        json_t* signal) {
  int highest = -1;
  int last = -1;
  bool taken = false;
  for (const std::string& line : qeng_lines(reply)) {
    auto s = parse_qeng_signal_line(line);
    if (!s) {
      last = -1;
      continue;
    }
    taken = true;
    if (s->network_type) set_text(signal, "network_type", s->network_type->c_str());
    for (const auto& [key, value] : s->measurements) set_int(signal, key, value);
    if (s->rated && rating.strength)
      set_int(signal, "strength", rating.strength(s->type, s->strength_args));
    int code = s->code;
    if (code > highest) {
      if (code == 4 && ca_support && rating.carrier_aggregation && rating.carrier_aggregation())
        code = 41;
      highest = code;
    }
    last = code;
  }
  set_int(signal, "mode", last);
  return taken ? 0 : -1;
}

bool qcainfo_has_ca(std::string_view reply) {
  // Only the carrier lines count: not the echoed command, nor anything else around them.
  std::string carriers;
  for (size_t at = reply.find("+QCAINFO:"); at != std::string_view::npos;
       at = reply.find("+QCAINFO:", at + 1)) {
    carriers += up_to_line_end(reply.substr(at));
    carriers += '\n';
  }
  const std::string text = str_to_lower(carriers);
  return (contains(text, "pss") && contains(text, "sss")) ||
         (contains(text, "pcc") && contains(text, "scc"));
}

// ---- cell lists ----------------------------------------------------------------------------

namespace {

// What one field of a serving-cell line becomes in its entry. Every step leaves its key out
// when the line has no such field.
enum class cell_step : uint8_t {
  text,           // key: the field as sent
  mode_field,     // "mode": the technology's name, a blank and the field
  mode_name,      // "mode": the technology's name (no field)
  mode_type,      // "mode": the technology field as sent (no field)
  band,           // "band": the field as a number
  lte_bandwidth,  // key: the name of the LTE bandwidth code
  nr_bandwidth,   // "dl_bandwidth": the name of the NR bandwidth code
  measure,        // key and "<key>_level" against the technology's thresholds
};

struct cell_field {
  cell_step step;
  int index;
  const char* key;
};

struct cell_technology {
  technology_match match;
  const char* name;  // of the mode and of the level thresholds
  bool shifted;      // the fields sit two further on in a "servingcell" line
  const cell_field* steps;
  size_t count;
};

// "+QENG: \"servingcell\",<state>,\"LTE\",<duplex>,<mcc>,<mnc>,<cellid>,<pci>,<earfcn>,<band>,
// <ul_bw>,<dl_bw>,<tac>,<rsrp>,<rsrq>,<rssi>,<sinr>,..." or, under NSA, the same from "LTE" on
// without the two leading fields.
constexpr cell_field kLteCell[] = {
    {cell_step::mode_field, 1, nullptr},          {cell_step::text, 4, "id"},
    {cell_step::band, 7, nullptr},                {cell_step::lte_bandwidth, 8, "ul_bandwidth"},
    {cell_step::lte_bandwidth, 9, "dl_bandwidth"}, {cell_step::text, 10, "tx_channel"},
    {cell_step::measure, 11, "rsrp"},             {cell_step::measure, 12, "rsrq"},
    {cell_step::measure, 13, "rssi"},             {cell_step::measure, 14, "sinr"},
};
constexpr cell_field kNrSaCell[] = {
    {cell_step::mode_field, 3, nullptr}, {cell_step::text, 6, "id"},
    {cell_step::text, 9, "tx_channel"},  {cell_step::band, 10, nullptr},
    {cell_step::nr_bandwidth, 11, nullptr}, {cell_step::measure, 12, "rsrp"},
    {cell_step::measure, 13, "rsrq"},    {cell_step::measure, 14, "sinr"},
};
// "+QENG: \"NR5G-NSA\",<mcc>,<mnc>,<pci>,<rsrp>,<sinr>,<rsrq>,<arfcn>,<band>,<dl_bw>,<scs>"
constexpr cell_field kNrNsaCell[] = {
    {cell_step::mode_name, 0, nullptr}, {cell_step::band, 8, nullptr},
    {cell_step::nr_bandwidth, 9, nullptr}, {cell_step::measure, 4, "rsrp"},
    {cell_step::measure, 6, "rsrq"},    {cell_step::measure, 5, "sinr"},
};
constexpr cell_field kWcdmaCell[] = {
    {cell_step::text, 6, "id"},
    {cell_step::mode_name, 0, nullptr},
    {cell_step::measure, 10, "rscp"},
    {cell_step::measure, 11, "ecio"},
};
constexpr cell_field kTdscdmaCell[] = {
    {cell_step::text, 6, "id"},
    {cell_step::measure, 8, "rssi"},
    {cell_step::measure, 9, "rscp"},
    {cell_step::measure, 10, "ecio"},
};
constexpr cell_field kCdmaCell[] = {
    {cell_step::text, 6, "id"},
    {cell_step::mode_type, 0, nullptr},
    {cell_step::measure, 9, "ecio"},
};
constexpr cell_field kGsmCell[] = {{cell_step::text, 6, "id"}, {cell_step::mode_name, 0, nullptr}};
constexpr cell_field kOtherCell[] = {{cell_step::text, 6, "id"}};

template <size_t N>
constexpr cell_technology cell_row(technology_match match, const char* name, bool shifted,
                                   const cell_field (&steps)[N]) {
  return {match, name, shifted, steps, N};
}

// Tried in order, as for the signal.
constexpr cell_technology kCellTechnologies[] = {
    cell_row({"LTE", nullptr}, "LTE", true, kLteCell),
    cell_row({"NR5G-SA", nullptr}, "NR5G-SA", false, kNrSaCell),
    cell_row({"NR5G-NSA", nullptr}, "NR5G-NSA", false, kNrNsaCell),
    cell_row({"WCDMA", nullptr}, "WCDMA", false, kWcdmaCell),
    cell_row({"TDSCDMA", nullptr}, "TDSCDMA", false, kTdscdmaCell),
    cell_row({"CDMA", "HDR"}, "CDMA", false, kCdmaCell),
    cell_row({"GSM", nullptr}, "GSM", false, kGsmCell),
    cell_row({nullptr, nullptr}, nullptr, false, kOtherCell),
};

// The value of one step whose field was read.
void set_cell_field(const cell_technology& t, const cell_field& f, const std::string& value,
                    const level_fn& level, json_t* entry) {
  switch (f.step) {
    case cell_step::text:
      set_text(entry, f.key, value.c_str());
      break;
    case cell_step::mode_field:
      set_text(entry, "mode", (std::string(t.name) + " " + value).c_str());
      break;
    case cell_step::band:
      set_int(entry, "band", atoi_text(value));
      break;
    case cell_step::lte_bandwidth:
      set_text(entry, f.key, lte_bandwidth_name(value.empty() ? '\0' : value[0]));
      break;
    case cell_step::nr_bandwidth:
      set_text(entry, "dl_bandwidth", nr_bandwidth_name(value));
      break;
    case cell_step::measure: {
      const int number = atoi_text(value);
      set_int(entry, f.key, number);
      set_int(entry, (std::string(f.key) + "_level").c_str(), level(t.name, f.key, number));
      break;
    }
    case cell_step::mode_name:
    case cell_step::mode_type:
      break;
  }
}

void fill_serving_entry(const std::string& line, const std::string& type, bool serving,
                        const level_fn& level, json_t* entry) {
  const cell_technology& t = technology_row(kCellTechnologies, type, line);
  const int shift = t.shifted && serving ? 2 : 0;
  std::string value;
  for (const cell_field* f = t.steps; f != t.steps + t.count; ++f) {
    if (f->step == cell_step::mode_name)
      set_text(entry, "mode", t.name);
    else if (f->step == cell_step::mode_type)
      set_text(entry, "mode", type.c_str());
    else if (get_at_field(line.c_str(), f->index + shift, value, kCellFieldSize) == 0)
      set_cell_field(t, *f, value, level, entry);
  }
}

}  // namespace

void append_serving_cells(std::string_view reply, const level_fn& level, json_t* array) {
  std::string type;
  for (const std::string& line : qeng_lines(reply)) {
    JsonPtr entry(json_object());
    if (!entry) return;
    const bool serving = contains(line, "servingcell");
    if (get_at_field(line.c_str(), serving ? 2 : 0, type, kTypeSize) != 0) continue;
    set_text(entry.get(), "type", "servingcell");
    fill_serving_entry(line, type, serving, level, entry.get());
    json_array_append_new(array, entry.release());
  }
}

void append_neighbour_cells(std::string_view reply, json_t* array) {
  static constexpr std::string_view kMarker = ": \"neighbourcell";
  // get_at_field reads up to a NUL.
  const std::string text(reply);
  for (size_t at = text.find(kMarker); at != std::string::npos;
       at = text.find(kMarker, at + 13)) {
    JsonPtr entry(json_object());
    if (!entry) return;
    set_text(entry.get(), "type", "neighbourcell");
    std::string_view line = up_to_line_end(std::string_view(text).substr(at));
    // "LTE" before "WCDMA" and "GSM": the first name the line holds is its mode.
    static constexpr const char* kModes[] = {"LTE", "WCDMA", "GSM"};
    for (const char* mode : kModes) {
      if (!contains(line, mode)) continue;
      if (mode == kModes[0]) {
        // Field 0 runs from the colon; field 3 is the physical cell id.
        std::string pci;
        get_at_field(text.c_str() + at, 3, pci, kCellFieldSize);
        set_int(entry.get(), "id", atoi_text(pci));
      }
      set_text(entry.get(), "mode", mode);
      break;
    }
    json_array_append_new(array, entry.release());
  }
}

std::optional<std::string> parse_ati_revision(std::string_view reply) {
  static constexpr std::string_view kKey = "Revision:";
  size_t at = reply.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = reply.substr(at + kKey.size());
  return std::string(rest.substr(0, std::min(rest.find('\n'), kModelSize - 1)));
}
