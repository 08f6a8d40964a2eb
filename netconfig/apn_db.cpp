/*
 * Collects the APN entries that fit a SIM's operator into the caller's JSON list. A custom set
 * named in UCI is the only source once it is named; otherwise the lookup runs over the parsed
 * database in apn_db. That pointer is filled by apn_database_to_json, which must have succeeded in
 * this process before find_apns_by_mccmnc can find a database entry.
 */
#include "netconfig/apn_db.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "modem/common/documents.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/uci.h"

namespace {

constexpr off_t kShortestDatabase = 24;
constexpr size_t kCustomNameSize = 128;
constexpr size_t kCustomApnsSize = 1024;
constexpr size_t kTypeFileLimit = 1 << 20;
constexpr size_t kShortMnc = 2;

// Kept for the life of the process; nothing reloads it.
JsonPtr apn_db;

bool text_equals(const json_t* value, std::string_view text) {
  // Jansson gives null for a missing member and for a non-string, so an entry whose "-mcc" is a
  // number does not match.
  const char* s = json_string_value(value);
  return s && text == s;
}

bool entry_matches(const json_t* entry, std::string_view mcc, std::string_view mnc) {
  return json_object_get(entry, "-apn") && text_equals(json_object_get(entry, "-mcc"), mcc) &&
         text_equals(json_object_get(entry, "-mnc"), mnc);
}

size_t append_matches(const json_t* entries, std::string_view mcc, std::string_view mnc,
                      json_t* list) {
  size_t found = 0;
  for (size_t i = 0; const json_t* entry = json_array_get(entries, i); ++i) {
    if (!entry_matches(entry, mcc, mnc)) continue;
    // The list takes its own reference to the entry, not a copy: a change made through the list
    // would show in the database too.
    json_array_append(list, const_cast<json_t*>(entry));
    ++found;
  }
  return found;
}

JsonPtr parse_file(const std::string& path) {
  UniqueFd fd(open(root_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return nullptr;
  // A failed lseek gives -1, which is also below the minimum size.
  off_t size = lseek(fd.get(), 0, SEEK_END);
  if (size < kShortestDatabase || lseek(fd.get(), 0, SEEK_SET) != 0) return nullptr;
  std::string text(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return JsonPtr(json_loads(text.c_str(), 0, nullptr));
}

// The set applies when a line of /etc/<name>.type holds the SIM's MCC and MNC digits.
bool custom_set_applies(const std::string& name, const std::string& mccmnc) {
  if (!custom_apn_name_is_plain(name)) return false;
  std::string content;
  if (read_file(joined({"/etc/", name, ".type"}), content, kTypeFileLimit) < 0) return false;
  return contains(content, mccmnc);
}

void append_custom_apns(tuci_context* ctx, const std::string& name, const std::string& mcc,
                        const std::string& mnc, json_t* list) {
  std::string text;
  tuci_get_name(ctx, "custom_apn", name, "apns", text, kCustomApnsSize);
  if (text.empty()) return;
  JsonPtr apns(json_loads(text.c_str(), 0, nullptr));
  if (!json_is_array(apns.get())) return;
  for (size_t i = 0; json_t* apn = json_array_get(apns.get(), i); ++i) {
    // "O" adds a reference to apn, which apns still owns and drops on return; the packed object's
    // only reference passes to the list.
    json_array_append_new(list, json_pack("{s:s, s:s, s:O}", "-mnc", mnc.c_str(), "-mcc",
                                          mcc.c_str(), "-apn", apn));
  }
}

}  // namespace

int apn_database_to_json(const std::string& path) {
  // Once a database is held, path is no longer looked at.
  if (!apn_db) apn_db = parse_file(path);
  return apn_db ? 0 : -1;
}

int find_apns_in_database(const json_t* db, std::string_view mcc, std::string_view mnc,
                          json_t* list) {
  // With no database loaded db is null; jansson then gives null here, and the result is -1.
  const json_t* entries = json_object_get(db, "apn");
  if (!json_is_array(entries)) return -1;
  if (append_matches(entries, mcc, mnc, list) > 0) return 0;
  // For "012" the second pass looks for "01". It runs only when the first added nothing, so exact
  // and shortened matches do not mix in the list.
  if (mnc.size() > kShortMnc && append_matches(entries, mcc, mnc.substr(0, kShortMnc), list) > 0)
    return 0;
  return -2;
}

int find_apns_by_mccmnc(const std::string& mcc, const std::string& mnc, json_t* list) {
  std::string name;
  if (TuciHandle ctx = tuci_init()) {
    tuci_get(ctx.get(), "tarnmodem.global.custom_apn", name, kCustomNameSize);
    if (!name.empty()) {
      if (custom_set_applies(name, mcc + mnc)) append_custom_apns(ctx.get(), name, mcc, mnc, list);
      return 0;
    }
  }
  return find_apns_in_database(apn_db.get(), mcc, mnc, list);
}
