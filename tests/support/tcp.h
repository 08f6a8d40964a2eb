#pragma once
// A TCP client on 127.0.0.1 for tests that speak to a service as smsd does.
#include <string>

#include "platform/fd.h"

namespace tarn_test {

// A connected socket, or an empty UniqueFd.
UniqueFd tcp_connect_local(int port);

// Writes text and reads until the answer ends with `until` (or idle_ms pass without a byte, or
// the peer closes). The answer as received.
std::string tcp_exchange(int fd, const std::string& text, const std::string& until,
                         int idle_ms = 5000);

}  // namespace tarn_test
