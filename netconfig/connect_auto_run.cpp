/*
 * Keeps one connect-auto per bus through an exclusive flock on the bus's pid file.
 * claim_connect_auto polls for the lock while RunEnder signals the holder; end_connect_auto polls
 * the same way but only waits for the lock to go. The lock tells that a run lives, the pid in the
 * file only whom to signal. The descriptor that claim_connect_auto returns carries the lock, so
 * closing it gives the claim up.
 */
#include "netconfig/connect_auto_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "cli/arguments.h"
#include "modem/lookup.h"
#include "platform/text.h"
#include "platform/files.h"
#include "platform/root.h"

namespace {

using Clock = std::chrono::steady_clock;

// Parents come first, since mkdir makes one level at a time.
constexpr const char* kRunDirs[] = {"/var", "/var/run", "/var/run/tarn_modem"};
constexpr size_t kPidTextSize = 32;
constexpr size_t kCmdlineSize = 4096;
constexpr char kProgram[] = "tarn_modem";
constexpr auto kStep = std::chrono::milliseconds(20);
constexpr auto kTermGrace = std::chrono::seconds(3);
constexpr auto kEndWait = std::chrono::seconds(10);
constexpr auto kClaimWait = std::chrono::seconds(30);
// A run that has just taken the lock writes its pid at once; a holder still unnamed after this
// is something else.
constexpr auto kUnnamedHolderWait = std::chrono::milliseconds(500);

UniqueFd open_pid_file(const std::string& path, int flags) {
  return UniqueFd(::open(root_path(path).c_str(), flags | O_CLOEXEC, 0644));
}

pid_t read_pid(int fd) {
  char text[kPidTextSize] = {};
  // One byte less than the zeroed buffer is read, so the text stays terminated. An empty file,
  // text without a number or a value outside 1 to INT_MAX gives 0, which callers must not pass to
  // kill: pid 0 would signal the caller's own process group.
  if (pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
  long value = std::strtol(text, nullptr, 10);
  return value > 0 && value <= INT_MAX ? static_cast<pid_t>(value) : 0;
}

// Some process holds the file's exclusive lock: not even a shared one can be had.
bool lock_is_held(int fd) {
  if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
    // Released at once because the caller polls with the same descriptor. While this probe holds
    // the shared lock, a claim's exclusive attempt fails, and its loop tries again.
    flock(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// The pid the locked file names, when it is a connect-auto of bus; 0 otherwise.
pid_t verified_holder(int fd, const std::string& bus) {
  pid_t pid = read_pid(fd);
  return pid > 0 && is_connect_auto_of(pid, bus) ? pid : 0;
}

std::vector<std::string> split_at_nul(const std::string& raw) {
  std::vector<std::string> parts;
  size_t start = 0;
  // "tarn_modem\0-B\0x\0connect-auto\0" gives four parts: the closing NUL adds none, while an
  // empty argument in the middle is kept, so later arguments hold their places.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    parts.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole text is the name.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// SIGTERM to a run at once, SIGKILL once it has had kTermGrace to go.
class RunEnder {
 public:
  // Meant to be called at each poll: the same pid gets each signal once, and a different pid
  // starts over with SIGTERM and its own grace time.
  void end(pid_t pid) {
    if (pid != pid_) {
      pid_ = pid;
      since_ = Clock::now();
      killed_ = false;
      kill(pid, SIGTERM);
    } else if (!killed_ && Clock::now() - since_ >= kTermGrace) {
      killed_ = true;
      kill(pid, SIGKILL);
    }
  }
  bool signalled() const { return pid_ != 0; }

 private:
  pid_t pid_ = 0;
  Clock::time_point since_;
  bool killed_ = false;
};

}  // namespace

std::string connect_auto_pid_path(const std::string& bus) {
  if (!bus_is_name(bus)) return "";
  return joined({kRunDirs[2], "/connect-auto.", bus, ".pid"});
}

bool is_connect_auto_of(pid_t pid, const std::string& bus) {
  std::string raw;
  if (pid <= 0 ||
      read_file(joined({"/proc/", decimal_text(pid), "/cmdline"}), raw, kCmdlineSize) <= 0)
    return false;
  const std::vector<std::string> args = split_at_nul(raw);
  if (args.empty() || base_name(args[0]) != kProgram) return false;
  std::optional<command_line> line = parse_command_line(args);
  return line && line->word == "connect-auto" && line->bus == bus;
}

pid_t running_connect_auto(const std::string& bus) {
  const std::string path = connect_auto_pid_path(bus);
  if (path.empty()) return 0;
  UniqueFd fd = open_pid_file(path, O_RDONLY);
  if (!fd || !lock_is_held(fd.get())) return 0;
  return verified_holder(fd.get(), bus);
}

bool end_connect_auto(const std::string& bus) {
  const std::string path = connect_auto_pid_path(bus);
  if (path.empty()) return true;
  UniqueFd fd = open_pid_file(path, O_RDONLY);
  if (!fd) return true;
  RunEnder ender;
  const auto start = Clock::now();
  while (lock_is_held(fd.get())) {
    pid_t holder = verified_holder(fd.get(), bus);
    if (holder) ender.end(holder);
    // A holder that is no run of this bus is not ours to end (one that was is dying).
    const auto waited = Clock::now() - start;
    // A holder never verified is given up after 500 ms. Once a run has been signalled, the wait
    // goes on to 10 s even if its command line can no longer be read.
    if ((!ender.signalled() && waited >= kUnnamedHolderWait) || waited >= kEndWait) return false;
    std::this_thread::sleep_for(kStep);
  }
  return true;
}

UniqueFd claim_connect_auto(const std::string& bus) {
  const std::string path = connect_auto_pid_path(bus);
  if (path.empty()) return {};
  for (const char* dir : kRunDirs) mkdir(root_path(dir).c_str(), 0755);  // existing ones stay
  // Opened without O_TRUNC: the lock is not ours yet, and emptying the file would lose the pid of
  // the run to be ended.
  UniqueFd fd = open_pid_file(path, O_RDWR | O_CREAT);
  if (!fd) return {};
  RunEnder ender;
  const auto deadline = Clock::now() + kClaimWait;
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) return {};
    if (pid_t holder = verified_holder(fd.get(), bus)) ender.end(holder);
    std::this_thread::sleep_for(kStep);
  }
  const std::string text = decimal_text(getpid()) + "\n";
  // Emptied first, or a shorter pid would leave old digits behind: "987\n" over "12345\n" reads
  // "987\n5\n". If either step fails, fd closes on return and the lock goes with it.
  if (ftruncate(fd.get(), 0) != 0 ||
      pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return {};
  return fd;
}
