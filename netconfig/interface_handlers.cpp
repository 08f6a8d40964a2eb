// Placeholder until this subsystem is built
#include "netconfig/interface_handlers.h"

TARN_RPC int get_config(json_t*, json_t* result) {
  rpc_set_err(result, -1);
  return 0;
}
