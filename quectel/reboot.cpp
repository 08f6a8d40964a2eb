// Reboot of one modem, by its own command or by a power cycle of its port.
#include <cstring>

#include "modem/rpc_body.h"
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
  const bool sms = desc.features & FEATURE_SMS;
  if (!sms && !desc.init) return "";
  const std::string gateway = sms ? sms_gateway_service() : std::string();
  std::string line;
  if (sms) line.append(gateway).append(" stop;");
  line.append(" sleep ").append(std::to_string(desc.reboot_wait + 3)).append("; ");
  if (sms) line.append(gateway).append(" start;");
  if (desc.init) line.append("tarn_modem init;");
  return line;
}

TARN_RPC int reboot_modem(json_t* args, json_t* result) {
  return rpc_with_modem(args, result, [](json_t* args, json_t* result, Bus bus, Desc desc) {
    // Started first: the gateway comes back and the modems are set up again even when the
    // reboot itself fails.
    const std::string line = reboot_shell_line(desc);
    if (!line.empty()) fork_exec(line);
    report(result, desc, reboot(bus, desc, rpc_arg_bool(args, "hw_reboot")));
  });
}
