#pragma once
// The router services that follow a modem's interface: network LED, multi-WAN (pivlink or
// mwan3), forced TTL / hop limit, WAN firewall zone.
//
// Each writer opens its own UCI handle, commits the packages it changed and restarts the
// service concerned through fork_exec. Results of UCI operations, file writes and commands are
// not examined: every writer returns 0. The modem record is not consulted.
#include <string>
#include <string_view>

#include "modem/modem_desc.h"
#include "netconfig/connection_settings.h"

// Letters, digits, "_" and "-" only: a name derived from a request that may stand in a file
// name or between the quotes of a rule.
bool is_plain_name(std::string_view name);

// The kernel network device of a modem configured with these settings: "3g-<sec4>" for
// protocol "3g", else by the control device: "wdm1" "wwan1", "mhi_QMI0" "rmnet_mhi0", anything
// else (absent included) "wwan0". Always 0.
int config_to_netdev(const std::string& bus, const connection_settings& settings,
                     std::string& out);

// "system.led_3gnet.dev" = <netdev>; "/etc/init.d/led restart" when "tarn_led.global.led_enable"
// is "1".
int set_modem_led(const std::string& bus, const modem_desc& desc,
                  const connection_settings& settings);
// pivlink members <sec4> and <sec6> with their health-check tracks, each created only when
// missing; "pivlink restart" when one was created.
int set_modem_pivlink(const std::string& bus, const modem_desc& desc,
                      const connection_settings& settings);
// mwan3 interfaces <sec4> and <sec6> with their "_only" and "_balance" members and the default
// policies, each created only when missing ("tarn_mwan3" <sec4> likewise); "mwan3 restart" when
// an interface was created.
int set_modem_mwan3(const std::string& bus, const modem_desc& desc,
                    const connection_settings& settings);
// The "forceTTL" section "tarnmodem.<sec4>" and the nftables rule files (fw4) or the firewall
// include of "/usr/bin/set_modem_ttl" (no fw4); then "/sbin/fw4 reload" or the script.
int set_modem_ttl(const std::string& bus, const modem_desc& desc,
                  const connection_settings& settings);
// <sec4> joins the network list of the WAN zone ("firewall.@zone[1]") unless it is already one
// of its entries (compared whole). No command is run.
int set_modem_firewall(const std::string& bus, const modem_desc& desc,
                       const connection_settings& settings);
