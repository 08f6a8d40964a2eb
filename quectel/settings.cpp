/*
 * Turns modem settings into AT commands, sends them and reduces the replies to small return codes;
 * it also collects raw replies for debugging and tests whether SMS can be used. Each operation
 * that talks to a modem resolves the bus to a device path with at_device, and those that take
 * outside text build and check the whole command before sending it. The only state kept between
 * calls is the band plan table, built on first use. Return codes belong to each operation: a
 * missing device is -2 for the APN and authentication, but -1 elsewhere.
 */
#include "quectel/settings.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "at/reply.h"
#include "at/serial.h"
#include "modem/lookup.h"
#include "platform/json.h"
#include "platform/text.h"
#include "quectel/bands.h"
#include "quectel/qeng.h"

namespace {

constexpr int kAtiReplySize = 400;
constexpr size_t kRevisionSize = 60;
constexpr int kPlanReplySize = 500;
constexpr size_t kContextCommandSize = 256;
constexpr int kContextReplySize = 1024;
constexpr size_t kCommandSize = 36;
constexpr int kShortReplySize = 128;
constexpr int kSmsReplySize = 256;
constexpr int kDebugReplySize = 1024;


std::optional<std::string> at_device(Bus bus, Desc desc) {
  std::string device;
  if (find_device_by_port(bus, device, desc.at_port) != 0) return std::nullopt;
  return device;
}

// 0 when the exchange succeeded and the reply holds OK; -1 when it failed; 1 when not OK.
int exchange(Desc desc, const std::string& device, const std::string& command, int size) {
  // The callers here test only for 0, so a failed exchange and a reply without OK end up as the
  // same error for them.
  std::string reply;
  if (desc.send_command(device, command, reply, size) != 0) return -1;
  return is_ok(reply) ? 0 : 1;
}

// Joins the bands of each record with this name by colons, so bands 1, 3 and 78 give "1:3:78". The
// table ends at a null name and each band list at -1; an unknown technology gives an empty text.
std::string band_list_text(const char* technology) {
  std::string text;
  for (const band_record* rec = band_table; rec->name; ++rec) {
    if (std::strcmp(rec->name, technology) != 0) continue;
    for (const int* band = rec->bands; *band != -1; ++band) {
      if (!text.empty()) text += ':';
      text += std::to_string(*band);
    }
  }
  return text;
}

struct BandPlan {
  const char* revisions[3];  // any of them selects the plan; unused entries null
  const char* command;
};

// First match wins: "EC25EUX" before the other "EC25E" revisions.
const BandPlan* band_plans() {
  // The plans keep only c_str() pointers into these two strings, so the strings must be static as
  // well and be built before the table.
  static const std::string nr_plan =
      "AT+QNWPREFCFG=\"nr5g_band\"," + band_list_text("NR-SA");
  static const std::string lte_plan =
      "AT+QNWPREFCFG=\"lte_band\"," + band_list_text("LTE");
  // The closing row with a null command ends the search in default_band_command, so new rows go
  // above it.
  static const BandPlan plans[] = {
      {{"EC25AFFA", "EC25AFXD"}, "AT+QCFG=\"band\",0,42000000000000381a,0"},
      {{"EC25AFA"}, "AT+QCFG=\"band\",0,80a,0"},
      {{"EC20CE"}, "AT+QCFG=\"band\",0,1e200000095,0"},
      {{"EC25EUX"}, "AT+QCFG=\"band\",0,1a0080800c5,0"},
      {{"EC25E"}, "AT+QCFG=\"band\",0,1a0000800d5,0"},
      {{"EP06E"},
       "AT+QCFG=\"band\",0,"
       "7e00000000000000000000000000000000000000000000ff000001a0880800d5,0"},
      {{"EP06A"}, "AT+QCFG=\"band\",0,2000000003300185a,0"},
      {{"EC25AU"}, "AT+QCFG=\"band\",0,80080000df,0"},
      {{"EG25G"}, "AT+QCFG=\"band\",0,1e00b0e18df,0"},
      {{"RM520N"}, nr_plan.c_str()},
      {{"EM160R", "EM060K", "EM120K"}, lte_plan.c_str()},
      {{}, nullptr},
  };
  return plans;
}

// An unset setting reads as an empty text.
std::string_view text_of(const std::optional<std::string>& value) {
  // The view borrows the setting's own storage, so the settings must outlive it.
  return value ? std::string_view(*value) : std::string_view();
}

// "<verb><apn_use><middle>" with the quoted texts, then ",<code>" when code is not negative;
// nullopt when a text cannot be quoted or the command would not fit its buffer (a cut command is
// another command).
std::optional<std::string> context_command(const char* verb, int apn_use, const char* middle,
                                           std::initializer_list<std::string_view> quoted,
                                           int code) {
  // With apn_use 1 and the APN "internet", cgdcont_command gets AT+CGDCONT=1,"IPV4V6","internet"
  // from here.
  std::string command = verb + std::to_string(apn_use) + middle;
  // The middle part already ends in a comma, so only the second and later texts bring their own.
  const char* separator = "\"";
  for (std::string_view text : quoted) {
    if (!at_quotable(text)) return std::nullopt;
    command += separator;
    command.append(text);
    command += '"';
    separator = ",\"";
  }
  // Code 0 is still sent as ",0"; only a negative code leaves the argument out.
  if (code >= 0) command += "," + std::to_string(code);
  // The size counts the terminator, so 255 characters are the longest command that passes.
  if (command.size() >= kContextCommandSize) return std::nullopt;
  return command;
}

// The device is looked up first, so a missing one gives -2 even when apn_use is 0. With a device,
// apn_use 0 means there is nothing to set and succeeds without sending. A refused text, a failed
// exchange and a reply without OK all give -1.
int send_context_command(Bus bus, Desc desc, const connection_settings& settings,
                         std::optional<std::string> (*build)(const connection_settings&)) {
  std::optional<std::string> device = at_device(bus, desc);
  if (!device) return -2;
  if (settings.apn_use == 0) return 0;
  std::optional<std::string> command = build(settings);
  if (!command) return -1;
  return exchange(desc, *device, *command, kContextReplySize) == 0 ? 0 : -1;
}

std::optional<std::string> cgdcont_command(const connection_settings& s) {
  return context_command("AT+CGDCONT=", s.apn_use, ",\"IPV4V6\",", {text_of(s.apn)}, -1);
}

std::optional<std::string> qicsgp_command(const connection_settings& s) {
  return context_command("AT+QICSGP=", s.apn_use, ",2,",
                         {text_of(s.apn), text_of(s.username), text_of(s.password)},
                         auth_code(text_of(s.auth)));
}

int send_short_command(Bus bus, Desc desc, const std::string& command) {
  std::optional<std::string> device = at_device(bus, desc);
  if (!device) return -1;
  return exchange(desc, *device, command, kShortReplySize) == 0 ? 0 : -2;
}

// The command sets the storage as well as testing it: after an OK the modem uses ME for all three
// message stores.
bool me_storage_selected(Desc desc, const std::string& device) {
  return exchange(desc, device, "AT+CPMS=\"ME\",\"ME\",\"ME\"", kSmsReplySize) == 0;
}

bool is_decimal(std::string_view text) {
  // all_of is true for an empty range, so the empty text has to be ruled out separately.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Looks for the keys anywhere in the revision, row by row. The result points into the static
// table, so it stays valid and is not freed; null means no plan is known.
const char* default_band_command(std::string_view revision) {
  for (const BandPlan* plan = band_plans(); plan->command; ++plan)
    for (const char* key : plan->revisions)
      if (key && contains(revision, key)) return plan->command;
  return nullptr;
}

// The match is exact and case-sensitive; an unset or unknown method gives 0.
int auth_code(std::string_view auth) {
  if (auth == "PAP") return 1;
  if (auth == "CHAP") return 2;
  if (auth == "PAP/CHAP") return 3;
  return 0;
}

// A quote would close the argument early and a CR would end the command, so the rest would be read
// as something else. The unsigned cast keeps bytes from 0x80 up, as in UTF-8 names, from counting
// as negative and so as control characters. An empty text passes.
bool at_quotable(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return c == '"' || byte < 0x20 || byte == 0x7f;
  });
}

bool cgpaddr_context2_has_address(std::string_view reply) {
  // This must come first, since the shorter text searched for below is also found in an empty
  // address.
  if (contains(reply, "+CGPADDR: 2,\"\"")) return false;
  return contains(reply, "+CGPADDR: 2,\"");
}

int quectel_set_slot(Bus bus, Desc desc, const std::string& slot) {
  const std::string command = "AT+QUIMSLOT=" + slot;
  // The prefix has 12 characters and 35 is the longest command allowed, so a slot may have up to
  // 23 digits.
  if (!is_decimal(slot) || command.size() >= kCommandSize) return -1;
  return send_short_command(bus, desc, command);
}

int quectel_set_apn(Bus bus, Desc desc, connection_settings settings) {
  return send_context_command(bus, desc, settings, cgdcont_command);
}

int quectel_set_auth(Bus bus, Desc desc, connection_settings settings) {
  return send_context_command(bus, desc, settings, qicsgp_command);
}

int quectel_reboot_modem(Bus bus, Desc desc) { return send_short_command(bus, desc, "AT+QPOWD"); }

// Asks the modem for its revision, picks the plan from it and sends that. Returns -1 without a
// device, -3 when no plan fits, and -4 when an exchange fails, lacks OK or names no revision.
int quectel_set_default_band(Bus bus, Desc desc, std::string& response) {
  std::optional<std::string> device = at_device(bus, desc);
  if (!device) return -1;

  std::string reply;
  if (desc.send_command(*device, "ATI", reply, kAtiReplySize) != 0 || !is_ok(reply)) return -4;
  std::optional<std::string> revision = parse_ati_revision(reply);
  if (!revision) return -4;
  *revision = cut_to_buffer(std::move(*revision), kRevisionSize);

  const char* command = default_band_command(*revision);
  if (!command) return -3;

  // The plan goes over the serial port; a PCIe module's port may belong to the platform's AT
  // service, so it is reached through the record's own channel.
  auto channel = modem_is_pcie(desc) ? desc.send_command : send_command;
  // reply still holds the ATI answer, which must not end up in response.
  reply.clear();
  if (channel(*device, command, reply, kPlanReplySize) != 0) return -4;
  // Set before the OK test, so the caller also sees the text of a refused plan.
  response = reply;
  return is_ok(reply) ? 0 : -4;
}

int quectel_get_debug_info(Bus bus, Desc desc, json_t* array) {
  static constexpr const char* kCommands[] = {"AT+QCFG=\"nwscanmode\"", "AT+QCFG=\"band\"",
                                              "AT+QCAINFO", "AT+CEREG?"};
  std::optional<std::string> device = at_device(bus, desc);
  if (!device) return -1;
  const bool skip_qcfg = contains(desc.name, "RM520N") || contains(desc.name, "EM160R");

  bool answered = false;
  for (const char* command : kCommands) {
    // On these models only AT+QCAINFO and AT+CEREG? are sent.
    if (skip_qcfg && contains(command, "QCFG")) continue;
    std::string reply;
    // The reply is not tested for OK: an error text is reported as it came and counts as an
    // answer. One failed command does not stop the others.
    if (desc.send_command(*device, command, reply, kDebugReplySize) != 0) continue;
    JsonPtr entry(json_object());
    json_object_set_new(entry.get(), "cmd", json_string(command));
    json_object_set_new(entry.get(), "result", json_string(reply.c_str()));
    json_array_append_new(array, entry.release());
    answered = true;
  }
  return answered ? 0 : -1;
}

int quectel_sms_env_check(Bus bus, Desc desc) {
  std::optional<std::string> device = at_device(bus, desc);
  return device && me_storage_selected(desc, *device) ? 0 : -1;
}

// Needs the ME storage and, beyond quectel_sms_env_check, a non-empty address on context 2.
int ep06_sms_env_check(Bus bus, Desc desc) {
  std::optional<std::string> device = at_device(bus, desc);
  if (!device || !me_storage_selected(desc, *device)) return -1;
  std::string reply;
  if (desc.send_command(*device, "AT+CGPADDR", reply, kSmsReplySize) != 0 || !is_ok(reply))
    return -1;
  return cgpaddr_context2_has_address(reply) ? 0 : -1;
}
