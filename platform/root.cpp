#include "platform/root.h"

#include <cstdlib>

namespace {

bool starts_with_dir(std::string_view path, std::string_view dir) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/';
}

// Kernel network tables describe the namespace the process runs in; a sandbox has none of its own.
bool is_kernel_net_table(std::string_view path) {
  return starts_with_dir(path, "/proc/net") || starts_with_dir(path, "/sys/class/net");
}

// /proc/<pid>: the kernel's view of a live process, which only the kernel can tell.
bool is_kernel_process_dir(std::string_view path) {
  constexpr std::string_view kProc = "/proc/";
  if (path.compare(0, kProc.size(), kProc) != 0) return false;
  std::string_view rest = path.substr(kProc.size());
  size_t digits = rest.find_first_not_of("0123456789");
  if (digits == 0 || rest.empty()) return false;
  return digits == std::string_view::npos || rest[digits] == '/';
}

struct RootCache {
  std::string env;     // TARN_MODEM_ROOT as last seen
  std::string prefix;  // env without trailing slashes
};

}  // namespace

// Tests move the root within one process, so the variable is read on every call; the prefix is
// only rebuilt when its text changes.
const std::string& root_prefix() {
  thread_local RootCache cache;
  const char* env = std::getenv("TARN_MODEM_ROOT");
  std::string_view now = env ? env : "";
  if (now != cache.env) {
    cache.env.assign(now);
    while (!now.empty() && now.back() == '/') now.remove_suffix(1);
    cache.prefix.assign(now);
  }
  return cache.prefix;
}

std::string root_path(std::string_view router_path) {
  const std::string& prefix = root_prefix();
  bool under_root = !prefix.empty() && !router_path.empty() && router_path.front() == '/' &&
                    !is_kernel_net_table(router_path) && !is_kernel_process_dir(router_path);
  std::string path;
  if (under_root) {
    path.reserve(prefix.size() + router_path.size());
    path.append(prefix);
  }
  path.append(router_path);
  return path;
}
