// Placeholder until this subsystem is built: every operation reports failure.
#include "sms/gateway.h"

int common_sms_env_check(Bus, Desc) { return -1; }
int generic_sms_cfg() { return -1; }
