/*
 * Tests whether a modem's link works and carries out the recovery steps when it does not.
 * probe_modem asks netifd about the interface and probes targets through its device until one
 * answers. ladder_step turns the caller's count of consecutive failures into a step number, and
 * run_watchdog_step performs that step and returns a short text of what came of it. No state is
 * kept here between calls: the failure count and the number of limited steps already taken today
 * come from the caller.
 */
#include "watchdog/round.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "at/reply.h"
#include "modem/common/documents.h"
#include "modem/common/exchange.h"
#include "modem/common/registration.h"
#include "modem/lookup.h"
#include "modem/names.h"
#include "netconfig/interface.h"
#include "netconfig/settings.h"
#include "platform/board.h"
#include "platform/json.h"
#include "platform/net.h"
#include "platform/pause.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/ubus.h"
#include "platform/uci.h"
#include "quectel/handlers.h"
#include "watchdog/probe.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kProbeTimeout{3000};
constexpr milliseconds kProbeTimeoutFloor{500};
constexpr milliseconds kRadioOffPause{3000};
constexpr milliseconds kInterfaceDownPause{2000};
constexpr int kNetifdTimeoutMs = 5000;
constexpr int kReplySize = 4096;

// A missing or non-string value reads as "", so callers need no null check. The pointer belongs to
// the JSON object and is valid only as long as that is.
const char* text_of(const json_t* obj, const char* key) {
  const char* s = json_string_value(json_object_get(obj, key));
  return s ? s : "";
}

// Prefers the IPv4 default route netifd reports and asks by device name only when there is none
// with a next hop. An empty result means no gateway, and probe_targets then leaves it out.
std::string default_gateway(const json_t* status, const std::string& ifname) {
  const json_t* routes = json_object_get(status, "route");
  for (size_t i = 0; i < json_array_size(routes); ++i) {
    const json_t* route = json_array_get(routes, i);
    const char* nexthop = text_of(route, "nexthop");
    if (std::strcmp(text_of(route, "target"), "0.0.0.0") == 0 && *nexthop) return nexthop;
  }
  std::string gateway;
  if (get_gateway_by_ifname(ifname, gateway) == 0) return gateway;
  return "";
}

std::vector<std::string> dns_servers(const json_t* status) {
  std::vector<std::string> servers;
  const json_t* list = json_object_get(status, "dns-server");
  for (size_t i = 0; i < json_array_size(list); ++i)
    if (const char* s = json_string_value(json_array_get(list, i))) servers.push_back(s);
  return servers;
}

bool no_answer(std::string& detail, const char* why) {
  detail = why;
  return false;
}

// Follows the program's pause scale but never drops below the floor: a scale of 0.5 gives 1500 ms,
// while 0.1 would give 300 ms and is raised to 500.
milliseconds probe_timeout() {
  auto scaled = milliseconds(static_cast<long long>(kProbeTimeout.count() * pause_scale()));
  return std::max(scaled, kProbeTimeoutFloor);
}

// The addresses, ", " between them, after what out holds.
void append_addresses(std::string& out, const std::vector<ProbeTarget>& targets) {
  // Marks where the list begins, so that text already in out, such as "no answer from ", does not
  // cause a comma before the first address.
  const size_t start = out.size();
  for (const ProbeTarget& t : targets) {
    if (out.size() > start) out += ", ";
    out += t.address;
  }
}

// The detail is built in place: one string for the whole round, whatever its outcome.
bool probe_round(const std::string& bus, const WatchdogSettings& settings, std::string& detail) {
  JsonPtr status = netifd_interface_status(bus);
  if (!status) return no_answer(detail, "netifd has no status of the interface");
  if (!json_is_true(json_object_get(status.get(), "up"))) return no_answer(detail, "interface down");
  std::string ifname = text_of(status.get(), "l3_device");
  // netifd may report no l3_device; the name derived from the bus is then used. Without any name
  // there is no device to bind the probes to.
  if (ifname.empty()) bus_to_ifname(bus, ifname);
  if (ifname.empty()) return no_answer(detail, "no network device");
  const std::vector<ProbeTarget> targets = probe_targets(
      settings.probe_hosts, default_gateway(status.get(), ifname), dns_servers(status.get()));
  if (targets.empty()) {
    no_answer(detail, "nothing to probe on ");
    detail += ifname;
    return false;
  }
  const milliseconds timeout = probe_timeout();
  // Targets are tried one after another and the first answer ends the round. A dead link costs the
  // full timeout for each silent target: three of them at 3 s take about 9 s.
  for (const ProbeTarget& target : targets) {
    if (!probe_once(ifname, target, timeout)) continue;
    detail = "answered by ";
    detail += target.address;
    return true;
  }
  no_answer(detail, "no answer from ");
  append_addresses(detail, targets);
  detail += " on ";
  detail += ifname;
  return false;
}

// What the AT port says of the data session.
const char* data_session(const std::string& bus, Desc desc) {
  std::string device, reply;
  if (find_at_device(bus, desc, device) != 0) return ", no AT port";
  if (!at_exchange_ok(desc, device, "AT+CGACT?", reply, kReplySize))
    return ", data session unknown";
  // Reply lines have the form "+CGACT: <cid>,<state>": "1,1" is an active context and "1,0" an
  // inactive one. One active context among several is enough.
  return contains(reply, ",1") ? ", data session active" : ", no data session";
}

std::string check_registration(const std::string& bus, Desc desc) {
  std::string outcome = modem_registered(bus, desc) ? "registered" : "not registered";
  return outcome += data_session(bus, desc);
}

// The pause gives the interface time to go down before it is brought up again. When netifd refuses
// "down", the step ends there and "up" is not sent.
const char* restart_interface(const std::string& bus) {
  const std::string object = "network.interface." + netifd_interface_of(bus);
  std::string ignored;
  if (ubus_client_call(object, "down", nullptr, kNetifdTimeoutMs, ignored) != 0)
    return "netifd refused down";
  pause_for(kInterfaceDownPause);
  if (ubus_client_call(object, "up", nullptr, kNetifdTimeoutMs, ignored) != 0)
    return "netifd refused up";
  return "interface restarted";
}

// AT+CFUN=0 turns the radio off, which drops the registration, and AT+CFUN=1 makes the modem
// search for a network and register afresh.
const char* radio_reset(const std::string& bus, Desc desc) {
  std::string device, reply;
  if (find_at_device(bus, desc, device) != 0) return "no AT port";
  if (!at_exchange_ok(desc, device, "AT+CFUN=0", reply, kReplySize)) return "AT+CFUN=0 failed";
  pause_for(kRadioOffPause);
  // The radio must come back on even after a failed answer: try once more.
  for (int attempt = 0; attempt < 2; ++attempt)
    if (at_exchange_ok(desc, device, "AT+CFUN=1", reply, kReplySize)) return "radio off and on";
  return "AT+CFUN=1 failed";
}

// Calls the RPC handler in-process with the JSON a client would send. Failure is read from
// "err_code" in the result; the handler's return value is not used.
std::string reboot(const std::string& bus, bool power_cycle) {
  JsonPtr args(json_pack("{s:s,s:b}", "bus", bus.c_str(), "hw_reboot", power_cycle));
  JsonPtr result(json_object());
  reboot_modem(args.get(), result.get());
  if (json_t* code = json_object_get(result.get(), "err_code")) {
    // Large enough for any code: "failed (" is 8 characters, a 64-bit number at most 20, then ")"
    // and the NUL, 30 in all.
    char failed[32];
    std::snprintf(failed, sizeof failed, "failed (%lld)",
                  static_cast<long long>(json_integer_value(code)));
    return failed;
  }
  return power_cycle ? "USB power cycled" : "modem rebooting";
}

// Needs desc.set_slot to be set, which sim_switch_possible checks beforehand. Any answer of
// sim_in_use other than 2 selects SIM 2, and start_slot_change runs only once the modem has
// accepted the new slot.
const char* switch_sim(const std::string& bus, Desc desc) {
  const int other = sim_in_use(bus, desc) == 2 ? 1 : 2;
  if (desc.set_slot(bus, desc, other == 1 ? "1" : "2") != 0) return "slot change refused";
  start_slot_change(bus, other);
  return other == 1 ? "switched to SIM 1" : "switched to SIM 2";
}

const char* reboot_router() {
  return fork_exec("/sbin/reboot") == 0 ? "router rebooting" : "reboot not started";
}

}  // namespace

bool modem_registered(const std::string& bus, Desc desc) {
  // Uses the modem's own query when its descriptor has one, else the common one. Both report
  // registered as 0.
  auto query = desc.get_register_status ? desc.get_register_status : common_get_register_status;
  return query(bus, desc) == 0;
}

ProbeOutcome probe_modem(const std::string& bus, const WatchdogSettings& settings) {
  ProbeOutcome outcome;
  outcome.answered = probe_round(bus, settings, outcome.detail);
  return outcome;
}

int ladder_step(const WatchdogSettings& settings, int consecutive_failures,
                bool sim_switch_possible, int limited_steps_today) {
  // The first step comes when the failures reach the threshold, and each further failure climbs
  // one more. With failures = 3 and max_step = 4, the 3rd failure gives 1, the 5th gives 3 and the
  // 9th would give 7 but is capped at 4.
  int step = std::min(consecutive_failures - settings.failures + 1, settings.max_step);
  auto allowed = [&](int s) {
    if (s == kStepSwitchSim && !sim_switch_possible) return false;
    return !watchdog_step_is_limited(s) || limited_steps_today < settings.daily_limit;
  };
  while (step > kStepNone && !allowed(step)) --step;
  // Below the threshold the formula can go negative (1 failure of 3 gives -1), which also means no
  // step.
  return std::max(step, static_cast<int>(kStepNone));
}

// Needs a dual-SIM board, a modem that can change slots and "enable" set to "1" in the modem's
// "_dual" UCI section. If UCI cannot be opened, enable stays empty and the answer is false.
bool sim_switch_possible(const std::string& bus, Desc desc) {
  if (!dual_sim_board() || !desc.set_slot) return false;
  std::string section, enable;
  bus_to_uci_section(bus, section);
  section += "_dual";
  TuciHandle ctx = tuci_init();
  if (ctx) tuci_get_name(ctx.get(), "tarnmodem", section, "enable", enable, 8);
  return enable == "1";
}

// Does not check whether the step is allowed; that is ladder_step's part. kStepCheck only queries
// the modem and changes nothing, and an unknown number does nothing but return "no such step".
std::string run_watchdog_step(int step, const std::string& bus, Desc desc) {
  const char* outcome = "no such step";
  switch (step) {
    case kStepCheck:
      return check_registration(bus, desc);
    case kStepRestartInterface:
      outcome = restart_interface(bus);
      break;
    case kStepRadioReset:
      outcome = radio_reset(bus, desc);
      break;
    case kStepModemReboot:
    case kStepPowerCycle:
      return reboot(bus, step == kStepPowerCycle);
    case kStepSwitchSim:
      outcome = switch_sim(bus, desc);
      break;
    case kStepRebootRouter:
      outcome = reboot_router();
      break;
  }
  return outcome;
}
