#pragma once
// SMS gateway (smsd) configuration and the check that a modem is ready for SMS.
#include <string>

#include "modem/modem_desc.h"
#include "platform/function_ref.h"

// 0 when the modem is registered ("AT+CREG?", "AT+CEREG?", then "AT+C5GREG?" report home or
// roaming) and its message storages can all be set to the modem's own memory; else -1.
int common_sms_env_check(Bus bus, Desc desc);

// Prints the smsd configuration to standard output: one block of general settings and one
// modem section "[GMS<n>]" per SMS-capable modem with an AT port, n its 1-based place in the
// bus list. The modem section connects to the SMS manager's port. 0.
int generic_sms_cfg();

// The modems smsd is configured for, in bus-list order: those of the walk over the bus list
// that are SMS-capable and have an AT port (device, its node). place is the modem's 1-based
// place in the bus list, every piece of the list counted.
using SmsModemStep = function_ref<void(int place, const std::string& bus,
                                         const modem_desc& desc, const std::string& device)>;
void for_each_sms_modem(SmsModemStep fn);

// The init script that starts and stops the SMS gateway: the package's per-modem service
// /etc/init.d/tarn-smsd where it is installed (a stock OpenWrt router), else the vendor board's
// /etc/init.d/smstools3.
std::string sms_gateway_service();
