/*
 * Sends one AT command through the record's send_command; a modem's ERROR reply counts as success
 * in at_exchange but not in at_exchange_ok.
 */
#include "modem/common/exchange.h"

#include "at/reply.h"

bool at_exchange(Desc desc, const std::string& device, const char* command, std::string& reply,
                 int size) {
  reply.clear();
  return desc.send_command(device, command, reply, size) == 0;
}

bool at_exchange_ok(Desc desc, const std::string& device, const char* command,
                    std::string& reply, int size) {
  return at_exchange(desc, device, command, reply, size) && is_ok(reply);
}
