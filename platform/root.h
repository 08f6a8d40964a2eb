#pragma once
// The one place where router paths meet the file system.
//
// The program always speaks router paths ("/etc/config/network", "/dev/ttyUSB2"). Before a path
// touches the file system it goes through root_path(), which puts it under the root named by
// TARN_MODEM_ROOT (unset or empty: "/", i.e. unchanged). The kernel's network tables
// (/proc/net, /sys/class/net) and the kernel's process directories (/proc/<pid>) are read as
// they are and never mapped.
#include <string>
#include <string_view>

// Router path -> file system path. Relative paths are returned unchanged.
std::string root_path(std::string_view router_path);

// The active root without a trailing slash ("" for "/").
const std::string& root_prefix();
