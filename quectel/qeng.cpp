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

std::optional<std::string> field(const char* text, int index, size_t size) {
  std::string out;
  if (get_at_field(text, index, out, size) != 0) return std::nullopt;
  return out;
}

void set_int(json_t* obj, const char* key, int value) {
  json_object_set_new(obj, key, json_integer(value));
}

void set_text(json_t* obj, const char* key, const std::string& value) {
  json_object_set_new(obj, key, json_string(value.c_str()));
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

struct field_key {
  const char* key;
  int index;
};

// Reads the measurement fields into out; returns their texts in the same order, "0" for a
// field the line does not have.
std::vector<std::string> read_measurements(const std::string& fields,
                                           std::initializer_list<field_key> wanted,
                                           qeng_signal& out) {
  std::vector<std::string> texts;
  for (const field_key& want : wanted) {
    auto text = field(fields.c_str(), want.index, kMeasurementSize);
    if (text) out.measurements.emplace_back(want.key, atoi_text(*text));
    texts.push_back(text ? *text : "0");
  }
  return texts;
}

// serving: a "servingcell" line, whose LTE fields sit two further on.
void recognise_signal(const std::string& fields, bool serving, qeng_signal& s) {
  const std::string& type = s.type;
  if (contains(type, "LTE")) {
    int base = serving ? 13 : 11;
    auto m = read_measurements(
        fields, {{"rsrp", base}, {"rsrq", base + 1}, {"rssi", base + 2}, {"sinr", base + 3}}, s);
    s.network_type = "LTE";
    s.strength_args = {m[0], m[3], m[2], m[1]};
    s.code = 4;
  } else if (contains(type, "NR5G-SA")) {
    auto m = read_measurements(fields, {{"rsrp", 12}, {"rsrq", 13}, {"sinr", 14}}, s);
    s.network_type = "NR5G-SA";
    s.strength_args = {m[0], m[2], m[1], "0"};
    s.code = 5;
  } else if (contains(fields, "NR5G-NSA")) {
    s.network_type = "NR5G-NSA";
    s.code = 51;
    s.rated = false;
  } else if (contains(type, "WCDMA")) {
    auto m = read_measurements(fields, {{"rscp", 10}, {"ecio", 11}}, s);
    s.network_type = "WCDMA";
    s.strength_args = {m[0], m[1], "0", "0"};
    s.code = 3;
  } else if (contains(type, "TDSCDMA")) {
    auto m = read_measurements(fields, {{"rssi", 8}, {"rscp", 9}, {"ecio", 10}}, s);
    s.network_type = "TDSCDMA";
    s.strength_args = {m[0], m[1], m[2], "0"};
    s.code = 3;
  } else if (contains(type, "CDMA") || contains(fields, "HDR")) {
    auto m = read_measurements(fields, {{"ecio", 9}}, s);
    s.network_type = type;
    s.strength_args = {m[0], "0", "0", "0"};
    s.code = 3;
  } else if (contains(type, "GSM")) {
    s.network_type = "GSM";
    s.code = 2;
  } else {
    s.code = 4;
  }
}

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
  if (serving) {
    auto state = field(fields.c_str(), 1, kStateSize);
    if (state && !accepted_state(*state)) return std::nullopt;
  }
  auto type = field(fields.c_str(), serving ? 2 : 0, kTypeSize);
  if (!type) return std::nullopt;
  qeng_signal s;
  s.type = *type;
  recognise_signal(fields, serving, s);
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
    if (s->network_type) set_text(signal, "network_type", *s->network_type);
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

// Fields of one copied line, counted from its start (field 0 carries the "+QENG: " prefix).
// Every setter leaves its key out when the line has no such field.
class cell_fields {
 public:
  cell_fields(const std::string& line, json_t* entry, const level_fn& level)
      : line_(line), entry_(entry), level_(level) {}

  std::optional<std::string> get(int index) const {
    return field(line_.c_str(), index, kCellFieldSize);
  }
  void text(const char* key, int index) const {
    if (auto v = get(index)) set_text(entry_, key, *v);
  }
  void mode(const char* technology, int index) const {
    if (auto v = get(index)) set_text(entry_, "mode", std::string(technology) + " " + *v);
  }
  void band(int index) const {
    if (auto v = get(index)) set_int(entry_, "band", atoi_text(*v));
  }
  void lte_bandwidth(const char* key, int index) const {
    if (auto v = get(index)) set_text(entry_, key, lte_bandwidth_name(v->empty() ? '\0' : (*v)[0]));
  }
  void nr_bandwidth(int index) const {
    if (auto v = get(index)) set_text(entry_, "dl_bandwidth", nr_bandwidth_name(*v));
  }
  // Each measurement with its level against the given technology's thresholds.
  void measure(const char* technology, std::initializer_list<field_key> wanted) const {
    for (const field_key& want : wanted) {
      auto v = get(want.index);
      if (!v) continue;
      int value = atoi_text(*v);
      set_int(entry_, want.key, value);
      set_int(entry_, (std::string(want.key) + "_level").c_str(),
              level_(technology, want.key, value));
    }
  }

 private:
  const std::string& line_;
  json_t* entry_;
  const level_fn& level_;
};

// "+QENG: \"servingcell\",<state>,\"LTE\",<duplex>,<mcc>,<mnc>,<cellid>,<pci>,<earfcn>,<band>,
// <ul_bw>,<dl_bw>,<tac>,<rsrp>,<rsrq>,<rssi>,<sinr>,..." or, under NSA, the same from "LTE" on
// without the two leading fields.
void fill_lte(const cell_fields& f, int base) {
  f.mode("LTE", base + 1);
  f.text("id", base + 4);
  f.band(base + 7);
  f.lte_bandwidth("ul_bandwidth", base + 8);
  f.lte_bandwidth("dl_bandwidth", base + 9);
  f.text("tx_channel", base + 10);
  f.measure("LTE", {{"rsrp", base + 11}, {"rsrq", base + 12}, {"rssi", base + 13},
                    {"sinr", base + 14}});
}

void fill_serving_entry(const std::string& line, const std::string& type, const cell_fields& f,
                        json_t* entry) {
  if (contains(type, "LTE")) {
    fill_lte(f, contains(line, "servingcell") ? 2 : 0);
  } else if (contains(type, "NR5G-SA")) {
    f.mode("NR5G-SA", 3);
    f.text("id", 6);
    f.text("tx_channel", 9);
    f.band(10);
    f.nr_bandwidth(11);
    f.measure("NR5G-SA", {{"rsrp", 12}, {"rsrq", 13}, {"sinr", 14}});
  } else if (contains(type, "NR5G-NSA")) {
    // "+QENG: \"NR5G-NSA\",<mcc>,<mnc>,<pci>,<rsrp>,<sinr>,<rsrq>,<arfcn>,<band>,<dl_bw>,<scs>"
    set_text(entry, "mode", "NR5G-NSA");
    f.band(8);
    f.nr_bandwidth(9);
    f.measure("NR5G-NSA", {{"rsrp", 4}, {"rsrq", 6}, {"sinr", 5}});
  } else {
    f.text("id", 6);
    if (contains(type, "WCDMA")) {
      set_text(entry, "mode", "WCDMA");
      f.measure("WCDMA", {{"rscp", 10}, {"ecio", 11}});
    } else if (contains(type, "TDSCDMA")) {
      f.measure("TDSCDMA", {{"rssi", 8}, {"rscp", 9}, {"ecio", 10}});
    } else if (contains(type, "CDMA") || contains(line, "HDR")) {
      set_text(entry, "mode", type);
      f.measure("CDMA", {{"ecio", 9}});
    } else if (contains(type, "GSM")) {
      set_text(entry, "mode", "GSM");
    }
  }
}

}  // namespace

void append_serving_cells(std::string_view reply, const level_fn& level, json_t* array) {
  for (const std::string& line : qeng_lines(reply)) {
    JsonPtr entry(json_object());
    if (!entry) return;
    auto type = field(line.c_str(), contains(line, "servingcell") ? 2 : 0, kTypeSize);
    if (!type) continue;
    set_text(entry.get(), "type", "servingcell");
    fill_serving_entry(line, *type, cell_fields(line, entry.get(), level), entry.get());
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
    if (contains(line, "LTE")) {
      // Field 0 runs from the colon; field 3 is the physical cell id.
      auto pci = field(text.c_str() + at, 3, kCellFieldSize);
      set_int(entry.get(), "id", atoi_text(pci ? *pci : std::string()));
      set_text(entry.get(), "mode", "LTE");
    } else if (contains(line, "WCDMA")) {
      set_text(entry.get(), "mode", "WCDMA");
    } else if (contains(line, "GSM")) {
      set_text(entry.get(), "mode", "GSM");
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
