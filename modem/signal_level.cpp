/*
 * Rates radio measurements against threshold rows and serves those rows over RPC. A rating first
 * asks load_level_config for a shared snapshot of the rows; rate_signal then grades a single
 * value, while signal_strength picks the technology and combines such grades. The snapshot sits in
 * one process-wide cache, guarded by a mutex and keyed by the identity of the configuration file.
 * Callers hold a shared pointer of their own, so a reload replaces the cached rows without
 * disturbing a rating in progress.
 */
#include "modem/signal_level.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "modem/rpc_body.h"
#include "platform/json.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/ubus.h"
#include "platform/uci.h"

// Rows of one network type must stay together: level_object starts a new group whenever the type
// changes, and a type that came back later would replace its earlier group. The header fixes the
// row count, so removing a row here alone would leave a last row with null names that the
// comparisons then read.
const signal_level_rows signal_level_table = {{
    {"NR5G-SA", "rsrp", {-115, -110, -105, -100}},
    {"NR5G-SA", "rsrq", {-24, -20, -16, -12}},
    {"NR5G-SA", "sinr", {-6, 0, 6, 12}},
    {"NR5G-NSA", "rsrp", {-115, -110, -105, -100}},
    {"NR5G-NSA", "rsrq", {-24, -20, -16, -12}},
    {"NR5G-NSA", "sinr", {-6, 0, 6, 12}},
    {"LTE", "rsrp", {-115, -110, -105, -100}},
    {"LTE", "rsrq", {-20, -14, -10, -6}},
    {"LTE", "sinr", {-6, 0, 6, 12}},
    {"LTE", "rssi", {-120, -110, -100, -90}},
    {"WCDMA", "rscp", {-112, -107, -102, -97}},
    {"WCDMA", "ecio", {-120, -115, -110, -105}},
    {"TDSCDMA", "rscp", {-110, -107, -102, -97}},
    {"CDMA", "rssi", {-100, -95, -85, -75}},
    {"CDMA", "snr", {-150, -130, -110, -90}},
    {"EVDO", "rssi", {-105, -90, -75, -65}},
    {"EVDO", "snr", {1, 3, 5, 7}},
    {"GSM", "rssi", {-107, -103, -97, -89}},
}};

namespace {

constexpr char kConfigFile[] = "/etc/config/tarnmodem";
constexpr char kOverrideOption[] = "tarnmodem.global.signals";
constexpr size_t kOverrideSize = 4096;
constexpr char kSignalService[] = "modem.signal";
constexpr char kSignalMethod[] = "get_signals";
constexpr int kSignalTimeoutMs = 6000;

// One state of the configuration file: a commit replaces it (new inode), an editor may rewrite
// it in place (new size or time).
struct FileIdentity {
  std::string path;
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  bool operator==(const FileIdentity& o) const {
    return path == o.path && exists == o.exists && dev == o.dev && ino == o.ino &&
           size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileIdentity config_identity() {
  FileIdentity id;
  id.path = root_path(kConfigFile);
  struct stat st;
  if (stat(id.path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  return id;
}

std::string read_override() {
  std::string text;
  TuciHandle uci = tuci_init();
  if (uci) tuci_get(uci.get(), kOverrideOption, text, kOverrideSize);
  return text;
}

// File times come from a coarse clock: a file rewritten in place within one tick can keep its
// identity. So a file changed less than this long before it was read is read again next time.
constexpr long kSettledNs = 1000000000L;

bool settled_before(const FileIdentity& id, const timespec& read_at) {
  // A file changed at 100.9 s and read at 101.2 s has an age of 1000000000 - 700000000 = 300000000
  // ns and is not settled. A change time in the future gives a negative age and is not settled
  // either.
  long long age_ns = (static_cast<long long>(read_at.tv_sec) - id.mtime.tv_sec) * 1000000000LL +
                     (read_at.tv_nsec - id.mtime.tv_nsec);
  return !id.exists || age_ns >= kSettledNs;
}

struct TableCache {
  // Guards the fields below. rows is null until the first load, which reusable being false forces.
  std::mutex lock;
  FileIdentity key;
  bool reusable = false;  // the rows may be reused while the file still has key's identity
  std::shared_ptr<const signal_level_rows> rows;
};

TableCache& table_cache() {
  static TableCache cache;
  return cache;
}

const std::shared_ptr<const signal_level_rows>& built_in_rows() {
  static const auto rows = std::make_shared<const signal_level_rows>(signal_level_table);
  return rows;
}

// Leading blanks, sign and digits as atoi reads them, saturated at the int range.
int read_as_atoi(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\n\v\f\r");
  if (i == std::string_view::npos) return 0;
  bool negative = text[i] == '-';
  if (text[i] == '-' || text[i] == '+') ++i;
  long long value = 0;
  // Stopping at 2147483648, one above INT_MAX, keeps a long run of digits from overflowing and
  // still lets the negated value reach INT_MIN. "-95 dBm" reads as -95, a text without leading
  // digits as 0.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL + INT_MAX);
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

int rounded_up_average(int a, int b, int c) {
  // Dividing by 3.0 keeps the fraction for ceil: levels 4, 3 and 3 give 3.33 and so 4.
  return static_cast<int>(std::ceil((a + b + c) / 3.0));
}

int lte_like_strength(const signal_level_rows& rows, std::string_view type, std::string_view rsrp,
                      std::string_view sinr, std::string_view rsrq) {
  return rounded_up_average(rate_signal(rows, type, "rsrp", read_as_atoi(rsrp)),
                            rate_signal(rows, type, "sinr", read_as_atoi(sinr)),
                            rate_signal(rows, type, "rsrq", read_as_atoi(rsrq)));
}

int lower_of_rssi_and_snr(const signal_level_rows& rows, std::string_view type,
                          std::string_view rssi, std::string_view snr) {
  return std::min(rate_signal(rows, type, "rssi", read_as_atoi(rssi)),
                  rate_signal(rows, type, "snr", read_as_atoi(snr)));
}

std::optional<std::string> fetch_signal_history(json_int_t time) {
  std::optional<std::string> reply;
  if (time == 0) {
    tarn_ubus_call(kSignalService, kSignalMethod, kSignalTimeoutMs, reply);
    return reply;
  }
  // {"time": N} as jansson writes it.
  char params[48];
  // A 64-bit number takes at most 20 characters, 30 with the text around it, so the buffer never
  // cuts it.
  std::snprintf(params, sizeof params, "{\"time\": %lld}", static_cast<long long>(time));
  tarn_ubus_par_call(kSignalService, kSignalMethod, params, kSignalTimeoutMs, reply);
  return reply;
}

}  // namespace

signal_level_rows apply_level_override(signal_level_rows rows, std::string_view override_text) {
  if (override_text.empty()) return rows;
  // A text that does not parse gives a null root. jansson's json_object_get returns null for a
  // null or non-object argument, so each row then fails the array test and keeps its values.
  JsonPtr root(json_loadb(override_text.data(), override_text.size(), 0, nullptr));
  for (signal_level_row& row : rows) {
    json_t* type = json_object_get(root.get(), row.network_type);
    json_t* values = json_object_get(type, row.metric);
    if (!json_is_array(values)) continue;
    // A short array changes only the leading thresholds: [-120, -112] for LTE rsrp gives -120,
    // -112, -105, -100.
    size_t count = std::min<size_t>(json_array_size(values), row.thresholds.size());
    for (size_t k = 0; k < count; ++k)
      row.thresholds[k] = static_cast<int32_t>(json_integer_value(json_array_get(values, k)));
  }
  return rows;
}

std::shared_ptr<const signal_level_rows> load_level_config() {
  // The identity is taken before the text is read. If the file is replaced in between, the new
  // text is stored under the old identity and the next call reloads. The other way round, old rows
  // could be kept under the new identity.
  FileIdentity id = config_identity();
  TableCache& cache = table_cache();
  std::lock_guard<std::mutex> guard(cache.lock);
  if (cache.reusable && cache.key == id) return cache.rows;
  timespec read_at{};
  clock_gettime(CLOCK_REALTIME, &read_at);
  std::string text = id.exists ? read_override() : std::string();
  cache.rows = text.empty() ? built_in_rows()
                            : std::make_shared<const signal_level_rows>(
                                  apply_level_override(signal_level_table, text));
  cache.reusable = settled_before(id, read_at);
  if (cache.reusable) cache.key = std::move(id);
  return cache.rows;
}

int rate_signal(const signal_level_rows& rows, std::string_view type, std::string_view metric,
                int value) {
  int level = 0;
  for (const signal_level_row& row : rows) {
    if (type != row.network_type || metric != row.metric) continue;
    const auto& t = row.thresholds;
    // Relies on ascending thresholds, tested from the top. With the built-in rows, LTE rsrp -103
    // misses -100 but reaches -105 and gives 3; a value below t1 still gives 1.
    level = value >= t[3] ? 4 : value >= t[2] ? 3 : value >= t[1] ? 2 : 1;
  }
  return level;
}

int signal_strength(const signal_level_rows& rows, std::string_view type, std::string_view m1,
                    std::string_view m2, std::string_view m3, std::string_view m4) {
  // The order of these tests matters: WCDMA and TDSCDMA both contain CDMA and must come before it.
  // NR5G hands on the caller's full type because the SA and NSA rows are separate, while the other
  // branches name a fixed row type.
  if (contains(type, "NR5G")) return lte_like_strength(rows, type, m1, m2, m3);
  if (contains(type, "LTE")) return lte_like_strength(rows, "LTE", m1, m2, m4);
  if (contains(type, "WCDMA")) {
    int ecio = read_as_atoi(m2);
    // A missing ecio arrives as 0, falls outside the range and lets rscp decide. Inside the range,
    // -108 reaches the built-in -110 and rates 3.
    if (ecio >= -113 && ecio <= -51) return rate_signal(rows, "WCDMA", "ecio", ecio);
    return rate_signal(rows, "WCDMA", "rscp", read_as_atoi(m1));
  }
  if (contains(type, "TDSCDMA")) return rate_signal(rows, "TDSCDMA", "rscp", read_as_atoi(m2));
  // The CDMA row and this combination share the metric "snr" (the "level" object names it so).
  if (contains(type, "CDMA")) return lower_of_rssi_and_snr(rows, "CDMA", m1, m2);
  if (contains(type, "EVDO")) return lower_of_rssi_and_snr(rows, "EVDO", m1, m2);
  if (contains(type, "GSM")) return rate_signal(rows, "GSM", "rssi", read_as_atoi(m1));
  return 0;
}

int get_signal_level(std::string_view type, std::string_view metric, int value) {
  // The temporary shared pointer lives until the full expression ends, so the rows outlast the
  // call even if another thread reloads the table.
  return rate_signal(*load_level_config(), type, metric, value);
}

int get_signal_strength(std::string_view type, std::string_view m1, std::string_view m2,
                        std::string_view m3, std::string_view m4) {
  return signal_strength(*load_level_config(), type, m1, m2, m3, m4);
}

json_t* level_object(const signal_level_rows& rows) {
  json_t* level = json_object();
  json_t* group = nullptr;
  const char* group_type = nullptr;
  for (const signal_level_row& row : rows) {
    if (!group_type || std::string_view(group_type) != row.network_type) {
      group = json_object();
      group_type = row.network_type;
      // level takes over the reference; group stays usable as a borrowed pointer for the following
      // rows of this type.
      json_object_set_new(level, group_type, group);
    }
    json_t* values = json_array();
    for (int32_t t : row.thresholds) json_array_append_new(values, json_integer(t));
    json_object_set_new(group, row.metric, values);
  }
  return level;
}

TARN_RPC int get_level_config(json_t* args, json_t* result) {
  return rpc_guarded(args, result, [](json_t*, json_t* result) {
    json_object_set_new(result, "level", level_object(*load_level_config()));
    return 0;
  });
}

TARN_RPC int get_signals(json_t* args, json_t* result) {
  return rpc_guarded(args, result, [](json_t* args, json_t* result) {
    if (std::optional<std::string> reply = fetch_signal_history(rpc_arg_int(args, "time"))) {
      JsonPtr doc(json_loadb(reply->data(), reply->size(), 0, nullptr));
      // signals is borrowed from doc, which is freed when this block ends, so json_object_set must
      // add a reference of its own; json_object_set_new would steal doc's.
      if (json_t* signals = json_object_get(doc.get(), "signals"))
        json_object_set(result, "signals", signals);
    }
    // Runs without a reply too, so level is reported either way.
    return get_level_config(args, result);
  });
}
