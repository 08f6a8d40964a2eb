#pragma once
// SMS store on the smstools3 spool tree.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

int common_get_sms_list(Bus bus, Desc desc, json_t* array);
int common_set_sms(Bus bus, Desc desc, const std::string& name, int status);
int common_remove_sms(Bus bus, Desc desc, int scope, const std::string& name);
int common_send_sms(Bus bus, Desc desc, const std::string& phone, const std::string& body, int timeout);
int common_get_newsms_count(Bus bus, Desc desc);
