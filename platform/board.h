#pragma once
// Facts about the board, network reload and power cycling. All results cut to size-1 where a
// size is given. See docs/platform.md for where each fact comes from.
#include <cstddef>
#include <string>
#include <string_view>

int get_device_sim(std::string& out, size_t size);                 // "dual", "single", ...
bool dual_sim_board();                                             // get_device_sim says "dual"
int get_device_buildin_modem_port(std::string& out, size_t size);  // comma-separated buses
int get_device_usb_port(std::string& out, size_t size);            // comma-separated buses
int read_tarn_country_code(std::string& out, size_t size);         // two letters, "CN", ...
int platform_downup_usb_power(std::string_view bus, int flag);     // 0 on success
int platform_network_reload();
// n characters of [A-Za-z0-9_] into out.
int random_get(std::string& out, int n);
std::string str_to_lower(std::string_view text);
