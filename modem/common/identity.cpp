/*
 * Answers who a modem and its SIM are, by AT command and from small files under
 * /tmp/usbnode/<bus>/modem. Name, IMEI and version are taken from their file first, and the modem
 * is asked only when it has none. IMSI, ICCID, phone number and carrier are asked for on every
 * call; their files mainly serve when the exchange fails, and without an AT device not even those
 * are read. The JSON functions at the end go through the record's slots, so a record can replace
 * any of these queries.
 */
#include "modem/common/identity.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "at/reply.h"
#include "modem/common/exchange.h"
#include "modem/common/parsers.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

constexpr int kTries = 3;
constexpr int kSimTries = 5;
constexpr auto kSimPause = std::chrono::milliseconds(100);

// Reply buffer sizes handed to the AT channel.
constexpr int kAtiReply = 400, kGsnReply = 36, kQgmrReply = 400, kCpinReply = 1024,
              kCimiReply = 48, kIccidReply = 48, kCnumReply = 1024, kCopsReply = 256;
// The callers' result buffers; values are cut to one less.
constexpr size_t kTextOut = 64, kImsiDigits = 15;
// Read limits of the cache files (buffer sizes: the value read is one less).
constexpr size_t kNameRead = 64, kImsiRead = 16, kIccidRead = 21, kPhoneRead = 20,
                 kCarrierRead = 20;
constexpr size_t kPhoneTrusted = 5;   // shorter numbers are answered from the cache
constexpr size_t kCarrierRoom = 64;   // UTF-8 room of the UCS-2 conversion

std::string cache_path(Bus bus, const char* file) {
  return joined({"/tmp/usbnode/", bus, "/modem/", file});
}

bool read_cache(Bus bus, const char* file, size_t limit, std::string& out) {
  std::string value;
  // The bus becomes part of a path, so one that is not a plain name is refused before any file is
  // touched. out changes only on success, which lets callers keep their earlier value.
  if (!bus_is_name(bus) || read_file_oneline(cache_path(bus, file), value, limit) != 0)
    return false;
  out = std::move(value);
  return true;
}

// Write failures are ignored: the value is still the answer.
void write_cache(Bus bus, const char* file, const std::string& value) {
  if (!bus_is_name(bus)) return;
  // The directory has to exist before the file can be written.
  make_modem_dir(bus);
  write_file(cache_path(bus, file), value);
}

bool is_e3276(Desc desc) { return desc.vendor_id == 0x12d1 && desc.product_id == 0x1506; }

// ^EONS names come as hex UCS-2 code units: "00540065006C0065006B006F006D".
bool decode_ucs2_hex(std::string_view hex, std::string& out) {
  // The 28 hex digits above become 14 bytes and then 7 characters. Working in local strings lets a
  // caller pass the same string as hex and out, as common_get_carrier does.
  std::string bytes, utf8;
  if (parse_hex_bytes(hex, bytes) != 0) return false;
  if (charset_convert(kUcs2Charset, "utf-8", bytes, utf8, kCarrierRoom) < 0) return false;
  out = std::move(utf8);
  return true;
}

// "ATI", "AT+GSN", "AT+QGMR": up to three tries, each needing a final OK and a value the
// parser accepts.
template <typename Parse>
int query_with_retries(Desc desc, const std::string& device, const char* command, int reply_size,
                       Parse parse) {
  std::string reply;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // The parser runs only on a reply with a final OK. It also stores the value, so its true both
    // ends the loop and means that out and the cache are set. The tries follow each other without
    // a pause.
    if (at_exchange_ok(desc, device, command, reply, reply_size) && parse(reply)) return 0;
  }
  return -1;
}

}  // namespace

bool cached_modem_name(Bus bus, std::string& out) { return read_cache(bus, "name", kNameRead, out); }

bool cached_modem_imei(Bus bus, std::string& out) { return read_cache(bus, "imei", kTextOut, out); }

int common_get_modem_name(Bus bus, Desc desc, std::string& out) {
  if (read_cache(bus, "name", kNameRead, out)) return 0;
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  // The name from the modem must be longer than the record's. With a four-character record name,
  // "EC25" is turned down and asked for again, and after three such replies the function returns
  // -1 with "EC25" in out.
  const size_t record_name = std::strlen(desc.name);
  return query_with_retries(desc, device, "ATI", kAtiReply, [&](const std::string& reply) {
    std::string name;
    if (parse_ati(reply, name) != 0) {
      // A reply that cannot be parsed also drops a bare name kept from an earlier try.
      out.clear();
      return false;
    }
    // A bare model name ("EC25") says less than the record: it is not cached, but stays in
    // out, where get_name still reports what the module said.
    cut_in_place(name, kTextOut);
    out = std::move(name);
    if (out.size() <= record_name) return false;
    write_cache(bus, "name", out);
    return true;
  });
}

int common_get_modem_imei(Bus bus, Desc desc, std::string& out) {
  if (read_cache(bus, "imei", kTextOut, out)) return 0;
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  return query_with_retries(desc, device, "AT+GSN", kGsnReply, [&](const std::string& reply) {
    std::string imei;
    if (parse_gsn(reply, imei) != 0) return false;
    write_cache(bus, "imei", imei);
    out = std::move(imei);
    return true;
  });
}

int common_get_modem_version(Bus bus, Desc desc, std::string& out) {
  if (read_cache(bus, "version", kTextOut, out)) return 0;
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  std::string pattern;
  // Without a cached name the pattern stays empty and the parser is still called.
  read_cache(bus, "name", kNameRead, pattern);
  return query_with_retries(desc, device, "AT+QGMR", kQgmrReply, [&](const std::string& reply) {
    std::string version;
    // The checks see the value as the caller's buffer holds it.
    if (parse_qgmr(reply, pattern, version, kTextOut - 1) != 0) return false;
    write_cache(bus, "version", version);
    out = std::move(version);
    return true;
  });
}

int common_get_sim_status(Bus bus, Desc desc) {
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return SIM_STATE_NO_DEVICE;
  std::string reply;
  for (int attempt = 0; attempt < kSimTries; ++attempt) {
    if (at_exchange(desc, device, "AT+CPIN?", reply, kCpinReply)) {
      // A final OK is not required, so an error reply can carry the state too. A result of 0 or
      // less counts as no state yet and leads to another try.
      int state = parse_cpin_read(reply);
      if (state > 0) return state;
    }
    // The pause follows each failed try, the last one included, so a silent SIM costs half a
    // second on top of the five exchanges.
    std::this_thread::sleep_for(kSimPause);
  }
  return SIM_STATE_NO_ANSWER;
}

namespace {

using DigitParser = int (*)(std::string_view reply, std::string& value);

// IMSI and ICCID: one exchange; the cache answers only when the exchange cannot be made.
int query_digit_run(Bus bus, Desc desc, const char* command, int reply_size, DigitParser parse,
                    const char* file, size_t read_limit, std::string& out) {
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  std::string reply;
  if (!at_exchange(desc, device, command, reply, reply_size)) {
    // Only a failed channel leads to the cache. A modem that did answer, but without OK or without
    // usable digits, gives -1 below rather than the stored value.
    return read_cache(bus, file, read_limit, out) ? 0 : -1;
  }
  std::string value;
  if (!is_ok(reply) || parse(reply, value) != 0) return -1;
  write_cache(bus, file, value);
  out = std::move(value);
  return 0;
}

}  // namespace

int common_get_sim_imsi(Bus bus, Desc desc, std::string& out) {
  auto parse = [](std::string_view reply, std::string& value) {
    // At most 15 digits are kept, which is just what the cache read limit of 16 returns.
    return parse_first_digit_run(reply, kImsiDigits, value);
  };
  return query_digit_run(bus, desc, "AT+CIMI", kCimiReply, parse, "imsi", kImsiRead, out);
}

int common_get_sim_mcc_mnc(Bus bus, Desc desc, std::string& mcc, std::string& mnc) {
  std::string imsi;
  // The IMSI comes from the record's own query, so this works with a vendor's version too. The
  // slot is not tested, so a record that uses this function must have get_imsi.
  if (desc.get_imsi(bus, desc, imsi) != 0) return -1;
  return imsi_to_mcc_mnc(imsi, mcc, mnc) == 0 ? 0 : -1;
}

int common_query_iccid(Bus bus, Desc desc, std::string& out, const char* command) {
  return query_digit_run(bus, desc, command, kIccidReply, parse_iccid, "iccid", kIccidRead, out);
}

int common_get_sim_iccid(Bus bus, Desc desc, std::string& out) {
  // AT+QCCID is sent only if the first command gave nothing. When the channel fails, the cached
  // ICCID already answers in the first call and the second is skipped.
  if (common_query_iccid(bus, desc, out, "AT+ICCID") == 0) return 0;
  return common_query_iccid(bus, desc, out, "AT+QCCID");
}

int common_get_sim_phone_number(Bus bus, Desc desc, std::string& out) {
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  std::string reply;
  if (at_exchange(desc, device, "AT+CNUM", reply, kCnumReply)) {
    std::string number;
    if (!is_ok(reply) || parse_cnum(reply, number) != 0) return -1;
    // A four-digit number is neither returned nor cached, so it cannot replace a good one stored
    // earlier; the code falls through to the cache.
    if (number.size() >= kPhoneTrusted) {
      write_cache(bus, "phone_number", number);
      out = std::move(number);
      return 0;
    }
  }
  // Without an exchange, or for a number too short to trust, the cache answers.
  return read_cache(bus, "phone_number", kPhoneRead, out) ? 0 : -1;
}

int common_get_carrier(Bus bus, Desc desc, std::string& out) {
  std::string device;
  if (find_at_device(bus, desc, device) != 0) return -1;
  const bool ucs2 = is_e3276(desc);
  std::string reply;
  // One modem model is asked with its own command, whose name field is hex and is decoded below;
  // the others give the name as text.
  if (!at_exchange(desc, device, ucs2 ? "AT^EONS=1" : "AT+COPS?", reply, kCopsReply)) {
    if (!read_cache(bus, "carrier", kCarrierRead, out)) return -1;
    out.resize(utf8_prefix(out, out.size()).size());  // the read limit may have split a character
    return 0;
  }
  std::string name;
  if (!is_ok(reply) || parse_cops_read(reply, name) != 0) return -1;
  if (ucs2 && !decode_ucs2_hex(name, name)) return -1;
  // At most 63 bytes are kept. A character that would cross that limit is dropped whole, so the
  // name stays valid UTF-8 for the JSON document.
  name.resize(utf8_prefix(name, kTextOut - 1).size());
  write_cache(bus, "carrier", name);
  out = std::move(name);
  return 0;
}

int get_modem_name(Bus bus, Desc desc, json_t* obj) {
  std::string name;
  // On failure the record's name replaces whatever the query left in name, so the document shows
  // no bare model name from a rejected reply.
  if (!desc.get_name || desc.get_name(bus, desc, name) != 0) name = desc.name;
  set_json_string(obj, "name", name);
  return 0;
}

int get_modem_imei(Bus bus, Desc desc, json_t* obj) {
  std::string imei;
  // get_imei is called without a null check, so each record has to fill that slot. A failed read
  // just leaves the key out.
  if (desc.get_imei(bus, desc, imei) == 0) set_json_string(obj, "imei", imei);
  return 0;
}

int get_modem_version(Bus bus, Desc desc, json_t* obj) {
  std::string version;
  if (desc.get_version && desc.get_version(bus, desc, version) == 0) {
    set_json_string(obj, "version", version);
  }
  return 0;
}

void add_sim_identity_keys(Bus bus, Desc desc, json_t* simcard) {
  std::string iccid, mcc, mnc, number;
  if (desc.get_iccid && desc.get_iccid(bus, desc, iccid) == 0)
    set_json_string(simcard, "iccid", iccid);
  // "mcc" and "mnc" come from one query, so they are set together or not at all.
  if (desc.get_mcc_mnc && desc.get_mcc_mnc(bus, desc, mcc, mnc) == 0) {
    set_json_string(simcard, "mcc", mcc);
    set_json_string(simcard, "mnc", mnc);
  }
  if (desc.get_phone_number && desc.get_phone_number(bus, desc, number) == 0) {
    set_json_string(simcard, "phone_number", number);
  }
}

int get_modem_sim_info(Bus bus, Desc desc, json_t* obj) {
  // A SIM that is locked, absent or silent is not asked for its identity, and the information
  // document then has no "simcard".
  if (desc.get_sim_status(bus, desc) != SIM_STATE_READY) return -1;
  json_t* simcard = json_object();
  add_sim_identity_keys(bus, desc, simcard);
  json_object_set_new(obj, "simcard", simcard);
  return -1;
}
