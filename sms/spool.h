#pragma once
// SMS store on the smstools3 spool tree: /etc/spool/sms/<role>/<bus>/<message file>.
//
// The role directories give a message its status: 0 incoming (unread), 1 storage (read),
// 2 sent, 3 outgoing, 4 checked (taken up by smsd), 5 failed. smsd works on the same tree at the
// same time; the files it holds carry ".LOCK" names. Paths are router paths.
#include <cstdint>
#include <string>

#include <jansson.h>

#include "modem/modem_desc.h"

// Appends one object per message of the bus ("phone_number", "date", "type", "body", "name",
// "status", "bus"), in status order and directory-listing order within. 0.
int common_get_sms_list(Bus bus, Desc desc, json_t* array);
// Unread messages of the bus that decode and carry a number. A missing incoming directory means
// a stopped gateway: it is started in the background and the count is 0.
int common_get_newsms_count(Bus bus, Desc desc);
// Status 0-5 moves the named message there; 6 moves all unread messages to storage; others
// move nothing. 0, -2 (no such message, or no incoming directory for 6), -3 (a move failed).
int common_set_sms(Bus bus, Desc desc, const std::string& name, int status);
// Scope 0-5 clears one status directory, 10 removes the named message, 11 clears the
// directories in status order up to the first that yields nothing, 12 incoming then storage,
// 13 sent, outgoing, checked and failed. 0, or a negative value.
int common_remove_sms(Bus bus, Desc desc, int scope, const std::string& name);
// The longest send_sms waits for the outcome, whatever its timeout asks.
constexpr int kMaxSendWaitSeconds = 180;
// Queues the message for smsd and, with a timeout, waits up to that many seconds (at most
// kMaxSendWaitSeconds) for its outcome. 0 sent (queued for timeout 0), -1 not written, -2 empty body, -3 smsd failed it,
// -4 no outcome in time, -5 no SMS support, -6 the modem is not ready for SMS.
int common_send_sms(Bus bus, Desc desc, const std::string& phone, const std::string& body,
                    int timeout);

// The message keys of one file into obj ("name": the last path component). 0, or -1 when it
// cannot be opened.
int decode_sms_from_file(const std::string& path, json_t* obj);
// Removes every entry but subdirectories, stopping at the first failure. 0 when something was
// removed and nothing failed, else -1.
int remove_sms_from_dir(const std::string& dir);
// Moves the regular files of source into target, creating parent and target (0751) first.
// 0, -2 (no source), -3 (a move failed).
int set_sms_batch(const std::string& source, const std::string& target, const std::string& parent);
// Removes the regular files of dir. 0, -2 (no dir), -3 (a removal failed).
int remove_sms_batch(const std::string& dir);
