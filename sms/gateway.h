#pragma once
// SMS gateway (smsd) configuration and environment check.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int common_sms_env_check(Bus bus, Desc desc);
int generic_sms_cfg();
