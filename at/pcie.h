#pragma once
// PCIe and built-in AT channels: the "AT" ubus service or the mhi tty.
#include <string>

// send_command slot of the PCIe models; the AT channel contract.
int pcie_send_command(const std::string& device, const std::string& command, std::string& reply,
                      int size);
// The built-in modem through the "AT" service; mode "" or "sp". 0 when the service answered.
int send_AT(const std::string& device, const std::string& command, std::string& reply, int size,
            const std::string& mode);
