// The information and status documents of each modem, and the all-modem handlers that return
// them or parts of them.
#include "modem/common/documents.h"

#include <cstdlib>

#include "at/reply.h"
#include "modem/common/exchange.h"
#include "modem/common/identity.h"
#include "modem/common/registration.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "modem/rpc_body.h"
#include "platform/board.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/ubus.h"
#include "platform/uci.h"
#include "sms/spool.h"
#include "usage/handlers.h"

namespace {

// Reply sizes passed to the AT channel with the command they are named for.
constexpr int kPbmPrefReply = 24;
constexpr int kCimiReply = 48;
constexpr int kDebugReply = 1024;
constexpr size_t kLayoutSize = 32;          // get_device_sim in the status document
constexpr size_t kSignalLayoutSize = 16;    // ... and in get_sim_signal
constexpr size_t kCurrentSimSize = 128;     // current_sim file in the status document
constexpr size_t kSignalCurrentSimSize = 8;  // ... and in get_sim_signal
constexpr size_t kCustomApnSize = 128;
constexpr size_t kApnArraySize = 1024;
// At most 1 MiB of a .type file is read.
constexpr size_t kTypeFileLimit = 1 << 20;
constexpr size_t kMccMncDigits = 6;
constexpr char kSwitchLock[] = "/var/run/switch-sim.lock";

const char* const kDebugCommands[] = {"AT",       "ATI",    "AT+GMI", "AT+CIMI", "AT+CPIN?",
                                      "AT+CREG", "AT+CSQ", "AT+GSN", "AT+COPS?"};

// The feature bits the information document reports, in its key order.
struct FeatureKey {
  const char* key;
  uint32_t bit;
};
constexpr FeatureKey kFeatureKeys[] = {{"qcfg_unsupport", FEATURE_QCFG_UNSUPPORT},
                                       {"lock_tower_support", FEATURE_LOCK_TOWER},
                                       {"signal_support", FEATURE_SIGNAL}};

void set_int(json_t* obj, const char* key, json_int_t value) {
  json_object_set_new(obj, key, json_integer(value));
}

// Modem replies are ASCII; a stray byte that is not UTF-8 would make the whole answer
// unprintable as JSON, so such a reply keeps only its ASCII.
json_t* reply_string(const std::string& text) {
  // json_stringn returns null for text that is not valid UTF-8. Valid multi-byte text passes
  // unchanged; otherwise each byte from 0x80 up becomes '?', one for one, and the second call sees
  // pure ASCII.
  if (json_t* value = json_stringn(text.data(), text.size())) return value;
  std::string ascii = text;
  for (char& c : ascii)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return json_stringn(ascii.data(), ascii.size());
}

std::string current_sim_path(Bus bus) {
  std::string section;
  bus_to_uci_section(bus, section);
  section.insert(0, "/var/run/dual_sim/");
  section += "/current_sim";
  return section;
}

// The slot the dual-SIM switch last wrote for the modem, read with a buffer of size; fallback
// without the file.
int current_sim_file_slot(Bus bus, size_t size, int fallback) {
  std::string text;
  // A file that cannot be read gives the fallback. The number is not checked against 1 and 2 here,
  // so callers that need a real slot test it themselves.
  return read_file_oneline(current_sim_path(bus), text, size) == 0 ? decimal_int(text) : fallback;
}

// ---- information document

// Some modules keep their SMS in the wrong phonebook store until told otherwise; the reply
// does not matter.
void prefer_sms_store(Bus bus, Desc desc) {
  std::string device, reply;
  if (find_at_device(bus, desc, device) != 0) return;
  // Only a failed channel is logged, and only at a log level above 2. A modem that answers ERROR
  // passes silently.
  if (!at_exchange(desc, device, "AT$QCPBMPREF=1", reply, kPbmPrefReply) &&
      __tarn_log_level__ > 2)
    ___tarn_log("common", __LINE__, 3, "SMS set failed");
}

bool sms_supported(Bus bus, Desc desc) {
  // The feature bit is required; the record's optional environment check can only withdraw
  // support, with any result but 0.
  if (!(desc.features & FEATURE_SMS)) return false;
  return !desc.sms_env_check || desc.sms_env_check(bus, desc) == 0;
}

int modem_type(Bus bus, Desc desc) {
  // The unknown record is tested first, so it gives 2 even on a built-in bus. Known modems give 0
  // when built in and 1 otherwise.
  if (modem_is_unknow(&desc)) return 2;
  return modem_is_build_in(bus) ? 0 : 1;
}

// ---- status document

void add_slot_keys(Bus bus, Desc desc, json_t* obj) {
  // get_slot is called without a null check; get_modem_status tests it first. When the modem names
  // neither slot 1 nor 2, the switch's file is asked, and if that does not help either,
  // "current_sim" is left out.
  int slot = desc.get_slot(bus, desc);
  if (slot != 1 && slot != 2) slot = current_sim_file_slot(bus, kCurrentSimSize, 0);
  if (slot == 1 || slot == 2)
    json_object_set_new(obj, "current_sim", json_string(slot == 1 ? "1" : "2"));
  // The lock file's mere existence means that a switch is under way; its content is not read.
  set_int(obj, "switch_status", path_exists(kSwitchLock) ? 1 : 0);
}

bool type_file_lists(const std::string& name, const std::string& digits) {
  std::string content;
  // A list that cannot be read counts as not naming the SIM.
  if (read_file(joined({"/etc/", name, ".type"}), content, kTypeFileLimit) < 0) return false;
  return content.find(digits) != std::string::npos;
}

// The custom APN set applies when the SIM's MCC/MNC is listed in /etc/<name>.type, and also
// when the module gave no "AT+CIMI" reply at all.
JsonPtr custom_apns(Bus bus, Desc desc, tuci_context* ctx) {
  std::string name;
  tuci_get(ctx, "tarnmodem.global.custom_apn", name, kCustomApnSize);
  std::string device;
  // The name goes into a file path and a UCI section name below, so anything but a plain file name
  // ends the lookup here. The AT device is needed for the AT+CIMI that follows.
  if (name.empty() || !custom_apn_name_is_plain(name) || find_at_device(bus, desc, device) != 0)
    return nullptr;
  std::string reply, digits;
  if (at_exchange_ok(desc, device, "AT+CIMI", reply, kCimiReply))
    digits = parse_cimi_mccmnc(reply);
  bool matches = !digits.empty() && type_file_lists(name, digits);
  // at_exchange clears reply before sending, so an empty one means that nothing came back, and the
  // set then applies unchecked. An ERROR reply is not empty and yields no digits, so it gives no
  // set, just like a SIM that is not listed.
  if (!matches && !reply.empty()) return nullptr;

  std::string text;
  tuci_get_name(ctx, "custom_apn", name, "apns", text, kApnArraySize);
  if (text.empty()) return nullptr;
  JsonPtr apns(json_loads(text.c_str(), 0, nullptr));
  // json_loads gives null for malformed text and json_is_array is false for null, so a bad option,
  // a non-array and an empty array all end as "no custom APNs".
  if (!json_is_array(apns.get()) || json_array_size(apns.get()) == 0) return nullptr;
  return apns;
}

// Only a ready SIM is asked about the network; a record without a register status slot counts
// as registered.
bool registered(Bus bus, Desc desc, int code) {
  return !(code == SIM_STATE_READY && desc.get_register_status &&
           desc.get_register_status(bus, desc) != 0);
}

void add_registered_keys(Bus bus, Desc desc, json_t* simcard) {
  std::string carrier;
  if (desc.get_carrier(bus, desc, carrier) == 0) set_json_string(simcard, "carrier", carrier);
  // The identity keys must be set before the data plan is looked up: the plan is found by the
  // "iccid" this call puts into simcard. Without an ICCID the plan state is left out.
  add_sim_identity_keys(bus, desc, simcard);
  if (const char* iccid = json_string_value(json_object_get(simcard, "iccid")))
    add_data_plan_state(iccid, simcard);
  if (desc.get_signal) desc.get_signal(bus, desc, simcard);
}

void add_ready_sim_keys(Bus bus, Desc desc, int code, json_t* simcard) {
  // Registration is asked once and its result used twice, for the "status" value and for the
  // choice to query carrier, identity and signal. The custom APNs are added whether or not the SIM
  // is on the network.
  bool on_network = registered(bus, desc, code);
  TuciHandle ctx = tuci_init();
  JsonPtr apns = ctx ? custom_apns(bus, desc, ctx.get()) : nullptr;
  // json_object_set_new takes over the reference, hence the release().
  if (apns) json_object_set_new(simcard, "custom_apns", apns.release());
  // 0 is on the network and 1 is off it; get_modem_sim_status writes 2 itself for a SIM that wants
  // its PIN.
  set_int(simcard, "status", on_network ? 0 : 1);
  if (on_network) add_registered_keys(bus, desc, simcard);
}

// ---- handlers

void add_passthrough(json_t* result) {
  // {"type": "modem"} as jansson writes it.
  static constexpr char kParams[] = "{\"type\": \"modem\"}";
  std::optional<std::string> reply;
  if (tarn_ubus_par_call("passthrough", "status", kParams, 10, reply) != 0 || !reply) return;
  // JSON_DECODE_ANY also accepts a bare number or string as the reply. A failed call or unreadable
  // text only leaves the key out, and the rest of the status document still goes out.
  if (json_t* value = json_loads(reply->c_str(), JSON_DECODE_ANY, nullptr))
    json_object_set_new(result, "passthrough", value);
}

int sim_signal_slot(Bus bus, Desc desc) {
  std::string layout;
  get_device_sim(layout, kSignalLayoutSize);
  // Slot 0 stands for a modem without a dual layout or without a slot query.
  if (!desc.get_slot || layout != "dual") return 0;
  int slot = common_get_slot(bus, desc);
  // The modem's own answer is passed as the fallback, so without the switch's file that answer is
  // returned even when it is neither 1 nor 2.
  if (slot != 1 && slot != 2) slot = current_sim_file_slot(bus, kSignalCurrentSimSize, slot);
  return slot;
}

// A SIM asking for its PIN, or a ready SIM off the network, has no signal worth asking for.
bool signal_wanted(Bus bus, Desc desc, int code) {
  return code != SIM_STATE_PIN && registered(bus, desc, code);
}

using DocumentFill = int (*)(Bus bus, Desc desc, json_t* doc);

// get_info and get_status: one document per modem of the walk appended to modems; with
// new_sms, each modem's unread messages counted into it. The walk's result.
int add_documents(json_t* modems, DocumentFill fill, json_int_t* new_sms) {
  return for_each_modem([&](const std::string& bus, const modem_desc& desc) {
    JsonPtr doc(json_object());
    // The fill's return value is not looked at: a document with keys left out is still appended,
    // so each visited modem has its entry.
    fill(bus, desc, doc.get());
    json_array_append_new(modems, doc.release());
    if (new_sms) *new_sms += common_get_newsms_count(bus, desc);
  });
}

void add_name(Bus bus, Desc desc, json_t* result) {
  if (!desc.get_name) return;
  std::string name;
  // The result code is ignored on purpose of the output: common_get_modem_name returns -1 for a
  // bare model name but leaves it in name, and it is reported here.
  desc.get_name(bus, desc, name);
  set_json_string(result, "name", name);
}

void add_sim_signal(Bus bus, Desc desc, json_t* result) {
  set_int(result, "slot", sim_signal_slot(bus, desc));
  if (desc.get_signal) desc.get_signal(bus, desc, result);
}

void add_sim_info(Bus bus, Desc desc, json_t* result) {
  int code = desc.get_sim_status(bus, desc);
  if (code < 0 || code == SIM_STATE_NO_ANSWER) rpc_set_err(result, -1);
  if (desc.get_signal && signal_wanted(bus, desc, code)) desc.get_signal(bus, desc, result);
}

}  // namespace

bool custom_apn_name_is_plain(std::string_view name) { return is_file_name(name); }

std::string parse_cimi_mccmnc(std::string_view reply) {
  // "\r\n310410123456789\r\n\r\nOK" gives "310410": the search skips to the first digit, and the
  // loop stops after six. A shorter run ends at its first non-digit and is returned as it is.
  size_t start = reply.find_first_of("0123456789");
  if (start == std::string_view::npos) return {};
  size_t end = start;
  while (end < reply.size() && end - start < kMccMncDigits && reply[end] >= '0' &&
         reply[end] <= '9')
    ++end;
  return std::string(reply.data() + start, end - start);
}

int get_modem_info(Bus bus, Desc desc, json_t* obj) {
  prefer_sms_store(bus, desc);
  // The name goes before the version: common_get_modem_name caches the name which
  // common_get_modem_version then reads as its parsing pattern.
  get_modem_name(bus, desc, obj);
  get_modem_imei(bus, desc, obj);
  get_modem_version(bus, desc, obj);
  json_object_set_new(obj, "vendor", json_string(desc.vendor));
  set_json_string(obj, "bus", bus);
  json_object_set_new(obj, "sms_support", json_boolean(sms_supported(bus, desc)));
  for (const FeatureKey& feature : kFeatureKeys)
    json_object_set_new(obj, feature.key, json_boolean(desc.features & feature.bit));
  get_modem_ports(bus, desc, obj);
  get_modem_protos(bus, desc, obj);
  get_modem_sim_info(bus, desc, obj);
  set_int(obj, "type", modem_type(bus, desc));
  return 0;
}

int get_modem_status(Bus bus, Desc desc, json_t* obj) {
  std::string layout;
  // Slot keys appear only for a record that can tell its slot, on a board whose layout reads
  // "dual".
  if (desc.get_slot && get_device_sim(layout, kLayoutSize) == 0 && layout == "dual")
    add_slot_keys(bus, desc, obj);
  set_json_string(obj, "bus", bus);
  // The result is ignored, so a modem with a silent SIM still gets its "bus" and network state,
  // just without "simcard".
  get_modem_sim_status(bus, desc, obj);
  get_modem_network_status(bus, desc, obj);
  return 0;
}

int get_modem_sim_status(Bus bus, Desc desc, json_t* obj) {
  int code = desc.get_sim_status(bus, desc);
  // Returning before the object is made keeps "simcard" absent, which tells a reader that the SIM
  // state is unknown rather than bad.
  if (code < 0 || code == SIM_STATE_NO_ANSWER) return code;
  JsonPtr simcard(json_object());
  if (code == SIM_STATE_PIN) set_int(simcard.get(), "status", 2);
  else add_ready_sim_keys(bus, desc, code, simcard.get());
  json_object_set_new(obj, "simcard", simcard.release());
  return 0;
}

int common_get_debug_info(Bus bus, Desc desc, json_t* array) {
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  bool answered = false;
  for (const char* command : kDebugCommands) {
    std::string reply;
    // Only the channel has to work: an ERROR reply is recorded as an answer and is enough for the
    // function to return 0.
    if (!at_exchange(desc, device, command, reply, kDebugReply)) continue;
    json_t* entry = json_object();
    json_object_set_new(entry, "cmd", json_string(command));
    json_object_set_new(entry, "result", reply_string(reply));
    json_array_append_new(array, entry);
    answered = true;
  }
  return answered ? 0 : -1;
}

TARN_RPC int get_info(json_t* args, json_t* result) {
  return rpc_guarded(args, result, [](json_t*, json_t* result) {
    JsonPtr modems(json_array());
    add_documents(modems.get(), get_modem_info, nullptr);
    json_object_set_new(result, "modems", modems.release());
    return 0;
  });
}

TARN_RPC int get_status(json_t* args, json_t* result) {
  return rpc_guarded(args, result, [](json_t*, json_t* result) {
    JsonPtr modems(json_array());
    json_int_t new_sms = 0;
    // On a failed walk the array is freed by its JsonPtr and only the error is answered. The
    // handler itself still returns 0, since the failure travels in the result.
    if (add_documents(modems.get(), get_modem_status, &new_sms) != 0) {
      rpc_set_err(result, -1);
      return 0;
    }
    json_object_set_new(result, "modems", modems.release());
    set_int(result, "new_sms_count", new_sms);
    add_passthrough(result);
    return 0;
  });
}

TARN_RPC int get_name(json_t*, json_t* result) { return rpc_walk_modems(result, add_name); }

TARN_RPC int get_sim_signal(json_t*, json_t* result) {
  return rpc_walk_modems(result, add_sim_signal);
}

TARN_RPC int get_sim_info(json_t*, json_t* result) { return rpc_walk_modems(result, add_sim_info); }

TARN_RPC int get_debug_msg(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, [](json_t*, json_t* result, Bus bus, Desc desc) {
    JsonPtr msgs(json_array());
    // -2 remains when the record has neither dump. With both, the vendor's entries follow the
    // generic ones in the same array, and the vendor's result alone decides whether "msgs" or an
    // error is answered.
    int rc = desc.get_debug_info ? desc.get_debug_info(bus, desc, msgs.get()) : -2;
    if (desc.get_vendor_debug_info) rc = desc.get_vendor_debug_info(bus, desc, msgs.get());
    if (rc != 0) rpc_set_err(result, rc);
    else json_object_set_new(result, "msgs", msgs.release());
  });
}
