#pragma once
// PCIe and built-in AT channels: the "AT" ubus service or the mhi tty.
#include <string>
#include <string_view>

// send_command slot of the PCIe models; the AT channel contract. With the platform's
// "/proc/tarn-hw-info/pcie-bus" marker the "AT" service answers and device is not used (-1
// and reply untouched when the service gives no string "data"); otherwise device is the mhi
// tty, and a command over 249 characters is refused with -1.
int pcie_send_command(const std::string& device, const std::string& command, std::string& reply,
                      int size);
// send_command_await slot of the PCIe models (at/serial.h): on the mhi tty only; the "AT"
// service answers one command with one reply and cannot wait for a line after it (-4).
int pcie_send_command_await(const std::string& device, const std::string& command,
                            std::string_view await_prefix, int wait_ms, std::string& reply,
                            int size);
// The built-in modem through the "AT" service; mode "" (6 s) or "sp" (180 s), any other mode
// -1 with nothing sent. 0 when the service answered with a string "data", cut to size-1
// (size <= 0 means 4096); device is not used.
int send_AT(const std::string& device, const std::string& command, std::string& reply, int size,
            const std::string& mode);
