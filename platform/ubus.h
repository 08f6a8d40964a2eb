#pragma once
// ubus calls through the OpenWrt ubus client found on PATH:
//   ubus -t <seconds> call <object> <method> [<json>]
// The millisecond timeouts are rounded up to whole seconds (at least 1); a client that outlives
// its timeout by a second is killed.
#include <optional>
#include <string>
#include <string_view>

// 0 and the reply text in reply; otherwise -1 and reply stays empty (no output, non-zero exit).
int tarn_ubus_call(std::string_view object, std::string_view method, int timeout_ms,
                   std::optional<std::string>& reply);
int tarn_ubus_par_call(std::string_view object, std::string_view method, std::string_view params,
                       int timeout_ms, std::optional<std::string>& reply);

// The client's exit status (-1: not started or killed) with its output, for calls whose success
// shows only in the status ("network" "reload" prints nothing). params null: no argument.
int ubus_client_call(std::string_view object, std::string_view method, const std::string_view* params,
                     int timeout_ms, std::string& output);
