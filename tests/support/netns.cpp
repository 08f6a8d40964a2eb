/*
 * Carries a function's text out of a forked child with namespaces of its own, and drives a second,
 * longer-lived child that stands for the network on the far side. run_in_netns forks, child_main
 * sets up links by running "ip" and sends one tagged message, and the parent reads to end of file
 * before it reaps the child. A failing set-up step stops the sequence and hands its reason up
 * through the why argument. PeerNamespace instead keeps its child waiting for requests on one pipe
 * and takes one-byte answers from another.
 */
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
  // The tag is sent even with an empty text: a function returning "" yields the one byte "R",
  // which the parent can tell from a child that died without writing.
  std::string message = kind + text;
  const char* p = message.data();
  size_t left = message.size();
  while (left) {
    // A pipe may take only part of a long message, so the loop goes on from where the last write
    // stopped.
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
  // For {"link", "set", "lo", "up"} the reason reads "ip link set lo up failed"; the captured
  // output is not part of it.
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
  // The order matters. Mounts are made private first, or the new sysfs could propagate to the
  // machine's own mount namespace. Sysfs is mounted after unshare because it shows the network
  // namespace of the process that mounts it.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    why = std::string("mounting sysfs: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// No link-local address, router solicitations or MLD reports: the counters stay ours.
void disable_ipv6(const std::string& ifname) {
  // Where the kernel has no IPv6 the file is absent, and the stream then drops the write without
  // an error.
  std::ofstream("/proc/sys/net/ipv6/conf/" + ifname + "/disable_ipv6") << "1";
}

// A dummy where the kernel has the module, else one end of a veth pair (the peer up, so the
// link has carrier). Without ARP, like a modem's raw-IP device.
bool add_link(const std::string& name, std::string& why) {
  std::string ignored;
  if (getShellCommandReturn("ip link add '" + name + "' type dummy 2>/dev/null", ignored, 1) == 0)
    return ip({"link", "set", name, "arp", "off"}, why);
  // Linux interface names hold at most 15 characters, so the name is cut to 14 before the suffix:
  // "wwan0" gives "wwan0p".
  std::string peer = name.substr(0, 14) + "p";
  if (!ip({"link", "add", name, "type", "veth", "peer", "name", peer}, why)) {
    why = "neither a dummy nor a veth link can be created";
    return false;
  }
  disable_ipv6(peer);
  // Only the peer comes up here. The named link stays down so that create_interface can settle its
  // IPv6 setting first.
  return ip({"link", "set", peer, "arp", "off", "up"}, why) &&
         ip({"link", "set", name, "arp", "off"}, why);
}

bool create_interface(const NetnsInterface& i, std::string& why) {
  if (!add_link(i.name, why)) return false;
  // This must come before the link goes up, since that is when the kernel would assign a
  // link-local address.
  if (i.ipv6.empty()) disable_ipv6(i.name);
  if (!ip({"link", "set", i.name, "up"}, why)) return false;
  if (!i.ipv4.empty() && !ip({"-4", "addr", "add", i.ipv4, "dev", i.name}, why)) return false;
  if (!i.gateway4.empty() &&
      !ip({"-4", "route", "add", "default", "via", i.gateway4, "dev", i.name}, why))
    return false;
  // With nodad the address is usable at once instead of staying tentative during duplicate address
  // detection.
  if (!i.ipv6.empty() && !ip({"-6", "addr", "add", i.ipv6, "dev", i.name, "nodad"}, why)) return false;
  if (!i.gateway6.empty() &&
      !ip({"-6", "route", "add", "default", "via", i.gateway6, "dev", i.name}, why))
    return false;
  return true;
}

// Leaves through _exit, since the child is a copy of the test process and must not run its exit
// handlers or flush its inherited stdio buffers a second time. The exit status is 0 even for a
// skip; the tag alone tells the parent which it was.
[[noreturn]] void child_main(int fd, const std::function<std::string()>& fn, const NetnsInterface& iface) {
  std::string why;
  if (!enter_namespaces(why) || (iface.create && !create_interface(iface, why))) {
    report(fd, 'S', why);
    _exit(0);
  }
  report(fd, 'R', fn());
  _exit(0);
}

// One request per line: the arguments of "ip", separated by tabs. The answer is one byte.
[[noreturn]] void peer_main(int in, int out) {
  // This first byte is the handshake the PeerNamespace constructor waits for.
  char status = unshare(CLONE_NEWNET) == 0 ? '1' : '0';
  if (write(out, &status, 1) != 1 || status != '1') _exit(0);
  std::string why;
  ip({"link", "set", "lo", "up"}, why);
  std::string line;
  char c;
  // The loop ends when the last write end of the request pipe closes; the process then exits.
  while (read(in, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    std::vector<std::string> args;
    size_t start = 0;
    // "link\tset\tlo\tup" becomes four arguments, the last one added after the loop. An argument
    // can therefore hold neither a tab nor a newline.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      args.push_back(line.substr(start, tab - start));
    args.push_back(line.substr(start));
    line.clear();
    char answer = ip(args, why) ? '1' : '0';
    if (write(out, &answer, 1) != 1) break;
  }
  _exit(0);
}

}  // namespace

// End of file comes only once every write end is closed, so a caller must close its own copy first
// or this blocks.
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

// Blocks until the child reports its unshare, so a positive pid_ means the namespace already
// exists and the pid can name it to "ip". After a failure pid_ stays -1, and the destructor still
// closes whichever pipe ends were stored.
PeerNamespace::PeerNamespace() {
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0) return;
  if (pipe2(up, O_CLOEXEC) != 0) {
    close(down[0]);
    close(down[1]);
    return;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(down[1]);
    close(up[0]);
    peer_main(down[0], up[1]);
  }
  // Without the child's ends open here, a read from a dead child gives end of file instead of
  // hanging.
  close(down[0]);
  close(up[1]);
  to_child_ = down[1];
  from_child_ = up[0];
  char status = '0';
  if (pid < 0 || read(from_child_, &status, 1) != 1 || status != '1') {
    if (pid > 0) waitpid(pid, nullptr, 0);
    return;
  }
  pid_ = pid;
}

PeerNamespace::~PeerNamespace() {
  // Closing comes before waiting: the child leaves its read loop on end of file, and waitpid would
  // otherwise never return.
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

bool PeerNamespace::ip(const std::vector<std::string>& args) {
  if (pid_ <= 0) return false;
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : "\t") + a;
  line += '\n';
  if (write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  char answer = '0';
  return read(from_child_, &answer, 1) == 1 && answer == '1';
}

bool PeerNamespace::link(const std::string& local, const std::string& local_cidr,
                         const std::string& peer, const std::string& peer_cidr, std::string& why) {
  if (pid_ <= 0) {
    why = "no peer namespace";
    return false;
  }
  // The "default" setting is inherited by interfaces created later, so it has to precede the
  // link's creation.
  disable_ipv6("default");
  // The qualified calls run "ip" in this namespace, the plain ones below run it in the peer. The
  // peer end gets its address only after the move, because changing namespace drops the addresses
  // of an interface.
  if (!tarn_test::ip({"link", "add", local, "type", "veth", "peer", "name", peer}, why) ||
      !tarn_test::ip({"link", "set", peer, "netns", std::to_string(pid_)}, why) ||
      !tarn_test::ip({"-4", "addr", "add", local_cidr, "dev", local}, why) ||
      !tarn_test::ip({"link", "set", local, "up"}, why))
    return false;
  if (!ip({"-4", "addr", "add", peer_cidr, "dev", peer}) || !ip({"link", "set", peer, "up"})) {
    why = "setting up " + peer + " in the peer namespace failed";
    return false;
  }
  return true;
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
  // Reading comes before waitpid because a child with more text than the pipe holds would block in
  // write and never exit.
  std::string message = read_until_end(read_end.get());
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (message.empty()) {
    // Set-up reports its failures, so this is the function itself crashing: a failure.
    result.ran = true;
    // The status is the raw waitpid value: an exit with code 1 shows as 256, a death by SIGKILL as
    // 9.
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
