#pragma once
// What the benchmarks that drive get_status share.
#include "support/sandbox.h"

namespace tarn_bench {

// The EC25's interface as configured and up: get_status then reads addresses, gateway and DNS.
inline void configure_interface(tarn_test::Sandbox& box) {
  box.write("/etc/config/network",
            box.read("/etc/config/network") +
                "\nconfig interface 'modem_1_1_2'\n\toption proto 'qmi'\n"
                "\toption device '/dev/cdc-wdm0'\n");
  box.set_ubus_reply("network.interface.modem_1_1_2_4", "status",
                     R"({"up": true, "ipv4-address": [{"address": "10.64.0.2", "mask": 24}],
                         "route": [{"nexthop": "10.64.0.1"}], "dns-server": ["10.74.210.210"]})");
  box.set_ubus_reply("passthrough", "status", R"({"type": "modem"})");
}

}  // namespace tarn_bench
