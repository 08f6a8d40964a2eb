#include "support/netns.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"

namespace tarn_test {

namespace {

// The first byte tells the parent what follows: 'R' output, 'S' a reason not to run.
void report(int fd, char kind, const std::string& text) {
  std::string message = kind + text;
  const char* p = message.data();
  size_t left = message.size();
  while (left) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

bool ip(const std::vector<std::string>& args, std::string& why) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  if (run_argv_capture(argv, out, 256, 10000) == 0) return true;
  why = "ip";
  for (const std::string& a : args) why += " " + a;
  why += " failed";
  return false;
}

bool enter_namespaces(std::string& why) {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    why = std::string("mounting sysfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// No link-local address, router solicitations or MLD reports: the counters stay ours.
void disable_ipv6(const std::string& ifname) {
  std::ofstream("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6") << "1";
}

// A dummy where the kernel has the module, else one end of a veth pair (the peer up, so the
// link has carrier). Without ARP, like a modem's raw-IP device.
bool add_link(const std::string& name, std::string& why) {
  std::string ignored;
  if (getShellCommandReturn("ip link add '" + name + "' type dummy 2>/dev/null", ignored, 1) == 0)
    return ip({"link", "set", name, "arp", "off"}, why);
  std::string peer = name.substr(0, 14) + "p";
  if (!ip({"link", "add", name, "type", "veth", "peer", "name", peer}, why)) {
    why = "neither a dummy nor a veth link can be created";
    return false;
  }
  disable_ipv6(peer);
  return ip({"link", "set", peer, "arp", "off", "up"}, why) &&
         ip({"link", "set", name, "arp", "off"}, why);
}

bool create_interface(const NetnsInterface& i, std::string& why) {
  if (!add_link(i.name, why)) return false;
  if (i.ipv6.empty()) disable_ipv6(i.name);
  if (!ip({"link", "set", i.name, "up"}, why)) return false;
  if (!i.ipv4.empty() && !ip({"-4", "addr", "add", i.ipv4, "dev", i.name}, why)) return false;
  if (!i.gateway4.empty() &&
      !ip({"-4", "route", "add", "default", "via", i.gateway4, "dev", i.name}, why))
    return false;
  if (!i.ipv6.empty() && !ip({"-6", "addr", "add", i.ipv6, "dev", i.name, "nodad"}, why)) return false;
  if (!i.gateway6.empty() &&
      !ip({"-6", "route", "add", "default", "via", i.gateway6, "dev", i.name}, why))
    return false;
  return true;
}

[[noreturn]] void child_main(int fd, const std::function<std::string()>& fn, const NetnsInterface& iface) {
  std::string why;
  if (!enter_namespaces(why) || !create_interface(iface, why)) {
    report(fd, 'S', why);
    _exit(0);
  }
  report(fd, 'R', fn());
  _exit(0);
}

}  // namespace

std::string read_until_end(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

NetnsResult run_in_netns(const std::function<std::string()>& fn, const NetnsInterface& iface) {
  NetnsResult result;
  if (geteuid() != 0) {
    result.skip_reason = "needs root for a private network namespace";
    return result;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.skip_reason = "pipe failed";
    return result;
  }
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t pid = fork();
  if (pid < 0) {
    result.skip_reason = "fork failed";
    return result;
  }
  if (pid == 0) {
    read_end.reset();
    child_main(write_end.get(), fn, iface);
  }
  write_end.reset();
  std::string message = read_until_end(read_end.get());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (message.empty()) {
    // Set-up reports its failures, so this is the function itself crashing: a failure.
    result.ran = true;
    result.output = "namespace child ended without a report, status " + std::to_string(status);
  } else if (message[0] == 'S') {
    result.skip_reason = message.substr(1);
  } else {
    result.ran = true;
    result.output = message.substr(1);
  }
  return result;
}

}  // namespace tarn_test
