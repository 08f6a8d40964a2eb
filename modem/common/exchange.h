#pragma once
// One AT exchange over a record's channel, as the common queries make it.
#include <string>

#include "at/reply.h"
#include "modem/modem_desc.h"

// With a fresh reply; false when the channel failed.
inline bool at_exchange(Desc desc, const std::string& device, const char* command,
                        std::string& reply, int size) {
  reply.clear();
  return desc.send_command(device, command, reply, size) == 0;
}

// As at_exchange, and the reply holds a final OK.
inline bool at_exchange_ok(Desc desc, const std::string& device, const char* command,
                           std::string& reply, int size) {
  return at_exchange(desc, device, command, reply, size) && is_ok(reply);
}
