// Reboot of one modem, by its own command or by a power cycle of its port.
#include <cstring>

#include "modem/lookup.h"
#include "platform/board.h"
#include "platform/process.h"
#include "quectel/handlers.h"
#include "sms/gateway.h"

namespace {


// wait_time on 0, else err_code.
void report(json_t* result, Desc desc, int rc) {
  if (rc == 0)
    json_object_set_new(result, "wait_time", json_integer(desc.reboot_wait));
  else
    rpc_set_err(result, rc);
}

int reboot(Bus bus, Desc desc, bool hw_reboot) {
  if (hw_reboot || (modem_is_pcie(desc) && desc.reboot))
    return platform_downup_usb_power(bus, 1) == 0 ? 0 : -2;
  if (!desc.reboot) return -2;
  return desc.reboot(bus, desc);
}

}  // namespace

std::string reboot_shell_line(Desc desc) {
  std::string stop, start;
  if (desc.features & FEATURE_SMS) {
    const std::string gateway = sms_gateway_service();
    stop = gateway + " stop;";
    start = gateway + " start;";
  }
  if (desc.init) start += "tarn_modem init;";
  if (stop.empty() && start.empty()) return "";
  return stop + " sleep " + std::to_string(desc.reboot_wait + 3) + "; " + start;
}

TARN_RPC int reboot_modem(json_t* args, json_t* result) {
  return rpc_guard(result, [&] {
    std::string bus;
    const modem_desc* desc = rpc_arg_modem(args, result, bus);
    if (!desc) return 0;
    // Started first: the gateway comes back and the modems are set up again even when the
    // reboot itself fails.
    const std::string line = reboot_shell_line(*desc);
    if (!line.empty()) fork_exec(line);
    report(result, *desc, reboot(bus, *desc, rpc_arg_bool(args, "hw_reboot")));
    return 0;
  });
}
