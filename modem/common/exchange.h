#pragma once
// One AT exchange over a record's channel, as the common queries make it.
#include <string>

#include "modem/modem_desc.h"

// With a fresh reply; false when the channel failed. Out of line: the command text becomes a
// std::string here once rather than at every caller.
bool at_exchange(Desc desc, const std::string& device, const char* command, std::string& reply,
                 int size);

// As at_exchange, and the reply holds a final OK.
bool at_exchange_ok(Desc desc, const std::string& device, const char* command,
                    std::string& reply, int size);
