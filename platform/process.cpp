#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/fd.h"
#include "platform/log.h"
#include "platform/root.h"

extern char** environ;

namespace {

// ---- command line mapping ----

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_operator(char c) { return c == ';' || c == '&' || c == '|' || c == '(' || c == ')'; }
bool ends_word(char c) { return is_blank(c) || c == '\n' || is_operator(c) || c == '<' || c == '>'; }

bool is_reserved_word(std::string_view word) {
  static constexpr std::string_view reserved[] = {"if", "then", "else", "elif", "do",
                                                  "while", "until", "!", "{", "time"};
  for (std::string_view r : reserved)
    if (word == r) return true;
  return false;
}

// NAME=value before a command leaves the next word in command position.
bool is_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  for (char c : word.substr(0, eq))
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

// End of the word starting at i: quotes and backslashes keep separators inside the word.
size_t word_end(std::string_view line, size_t i) {
  while (i < line.size() && !ends_word(line[i])) {
    char c = line[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      i = close == std::string_view::npos ? line.size() : close + 1;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i)
        if (line[i] == '\\') ++i;
      ++i;
    } else {
      ++i;
    }
  }
  return std::min(i, line.size());
}

std::string shell_quoted_prefix(const std::string& prefix) {
  bool plain = true;
  for (char c : prefix)
    plain = plain && (c == '/' || c == '.' || c == '-' || c == '_' || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
  if (plain) return prefix;
  std::string quoted = "'";
  for (char c : prefix) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// ---- child set-up, run between fork and exec: async-signal-safe calls only ----

void reset_signals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_from(unsigned first) {
#ifdef SYS_close_range
  if (syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
  long max = sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < std::min(max, 65536L); ++fd) close(static_cast<int>(fd));
}

// Stdio on /dev/null; the exec error pipe moves to fd 3 and everything above it is closed, so a
// background job holds no tty lock or socket of its starter. The pipe moves first: with the
// caller's stdio closed it may sit on 0, 1 or 2.
void null_stdio() {
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
}

void detach_stdio(int error_fd) {
  if (error_fd != 3) dup2(error_fd, 3);
  fcntl(3, F_SETFD, FD_CLOEXEC);
  null_stdio();
  close_from(4);
}

[[noreturn]] void exec_or_report(const char* path, char* const argv[], bool search_path) {
  if (search_path)
    execvp(path, argv);
  else
    execv(path, argv);
  int err = errno;
  ssize_t ignored = write(3, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

pid_t wait_child(pid_t pid, int* status) {
  pid_t r;
  do r = waitpid(pid, status, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

// Double fork: the middle child starts a new session and exits at once, so the job is
// reparented to init and never becomes our zombie. The job runs body with default signals and
// exits after it. 0 once the job was started.
template <typename Body>
int fork_detached(Body&& body) {
  pid_t middle = fork();
  if (middle < 0) return -1;
  if (middle == 0) {
    setsid();
    pid_t job = fork();
    if (job != 0) _exit(job < 0 ? 1 : 0);
    reset_signals();
    body();
    _exit(0);
  }
  int status = 0;
  // ECHILD when the caller ignores SIGCHLD: the middle child is then reaped by the kernel.
  if (wait_child(middle, &status) == middle && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    return -1;
  return 0;
}

// 0 once the program is executing.
int start_detached(const char* path, char* const argv[], bool search_path) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  UniqueFd error_read(pipe_fds[0]), error_write(pipe_fds[1]);
  int started = fork_detached([&] {
    detach_stdio(error_write.get());
    exec_or_report(path, argv, search_path);
  });
  error_write.reset();
  if (started != 0) return -1;
  int exec_errno = 0;
  ssize_t n;
  do n = read(error_read.get(), &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  return n == 0 ? 0 : -1;
}

// exec and posix_spawn take char* const[] for C's sake and write through none of them, so the
// caller's texts are passed as they are, not copied.
char* exec_arg(const char* text) { return const_cast<char*>(text); }

std::vector<char*> c_argv(const std::vector<std::string>& args) {
  std::vector<char*> out(args.size() + 1, nullptr);
  for (size_t i = 0; i < args.size(); ++i) out[i] = exec_arg(args[i].c_str());
  return out;
}

// The program of an argument vector: an absolute router path under the root, a bare name as it
// is (looked up on PATH).
const char* program_path(const std::string& program, std::string& mapped) {
  if (program.front() != '/') return program.c_str();
  mapped = root_path(program);
  return mapped.c_str();
}

// ---- captured children ----

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class SpawnActions {
 public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Own process group, so a timeout kill reaches whatever the child started; default signal
// dispositions and an empty mask whatever the host process set up.
bool prepare_attr(SpawnAttr& attr) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  return attr.ok() && posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETSIGDEF) == 0 &&
         posix_spawnattr_setpgroup(attr.get(), 0) == 0 &&
         posix_spawnattr_setsigmask(attr.get(), &none) == 0 &&
         posix_spawnattr_setsigdefault(attr.get(), &all) == 0;
}

bool prepare_actions(SpawnActions& actions, int stdout_fd) {
  if (!actions.ok()) return false;
  if (posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0) return false;
  if (posix_spawn_file_actions_adddup2(actions.get(), stdout_fd, 1) != 0) return false;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif
  return true;
}

struct Captured {
  pid_t pid = -1;
  UniqueFd out;
};

Captured spawn_captured(const char* path, char* const argv[], bool search_path) {
  Captured child;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return child;
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  SpawnAttr attr;
  SpawnActions actions;
  if (!prepare_attr(attr) || !prepare_actions(actions, write_end.get())) return child;
  pid_t pid;
  int rc = search_path ? posix_spawnp(&pid, path, actions.get(), attr.get(), argv, environ)
                       : posix_spawn(&pid, path, actions.get(), attr.get(), argv, environ);
  if (rc != 0) return child;
  child.pid = pid;
  child.out = std::move(read_end);
  return child;
}

using Clock = std::chrono::steady_clock;

int millis_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

// Reads to end of file, keeping the first limit bytes and draining the rest so the child never
// blocks on a full pipe. False when the deadline passed first.
bool drain_output(int fd, std::string& out, size_t limit, bool timed, Clock::time_point deadline) {
  char chunk[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, timed ? millis_left(deadline) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    size_t keep = std::min(static_cast<size_t>(n), limit - std::min(limit, out.size()));
    out.append(chunk, keep);
  }
}

// The child may close its output a moment before it can be reaped.
bool reap_by(pid_t pid, int* status, Clock::time_point deadline) {
  struct timespec pause = {0, 200 * 1000};
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;
    if (Clock::now() >= deadline) return false;
    nanosleep(&pause, nullptr);
    pause.tv_nsec = std::min(pause.tv_nsec * 2, 10L * 1000 * 1000);
  }
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int run_captured(const char* path, char* const argv[], bool search_path, std::string& out,
                 size_t size, int timeout_ms) {
  out.clear();
  Captured child = spawn_captured(path, argv, search_path);
  if (child.pid < 0) return -1;
  bool timed = timeout_ms >= 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timed ? timeout_ms : 0);
  size_t limit = size ? size - 1 : 0;
  int status = 0;
  if (!timed) {
    drain_output(child.out.get(), out, limit, false, deadline);
    return wait_child(child.pid, &status) == child.pid ? exit_code(status) : -1;
  }
  if (drain_output(child.out.get(), out, limit, true, deadline) && reap_by(child.pid, &status, deadline))
    return exit_code(status);
  kill(-child.pid, SIGKILL);
  wait_child(child.pid, &status);
  return -1;
}

const char kShell[] = "/bin/sh";

}  // namespace

std::string map_command_line(std::string_view line) {
  const std::string& prefix = root_prefix();
  if (prefix.empty()) return std::string(line);
  const std::string quoted_prefix = shell_quoted_prefix(prefix);
  std::string mapped;
  mapped.reserve(line.size() + 2 * quoted_prefix.size());
  bool command_position = true;
  bool redirect_target = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (is_blank(c) || c == '\n' || is_operator(c)) {
      mapped += c;
      ++i;
      // A line end or an operator starts a command, except ")", which ends a group.
      if (!is_blank(c)) command_position = c != ')';
    } else if (c == '<' || c == '>') {
      // "2>&1", ">>", "<&0": the whole operator, then its target word.
      while (i < line.size() && (line[i] == '<' || line[i] == '>' || line[i] == '&' || line[i] == '|'))
        mapped += line[i++];
      redirect_target = true;
    } else if (c == '#' && command_position) {
      size_t eol = line.find('\n', i);
      eol = eol == std::string_view::npos ? line.size() : eol;
      mapped.append(line.substr(i, eol - i));
      i = eol;
    } else {
      size_t end = word_end(line, i);
      std::string_view word = line.substr(i, end - i);
      i = end;
      if (redirect_target) {
        redirect_target = false;
      } else if (command_position && !is_reserved_word(word) && !is_assignment(word)) {
        if (word.front() == '/') mapped += quoted_prefix;
        command_position = false;
      }
      mapped.append(word);
    }
  }
  return mapped;
}

int run_detached(function_ref<void()> job) {
  return fork_detached([&] {
    null_stdio();
    close_from(3);
    job();
  });
}

int fork_exec(std::string_view line) {
  std::string mapped = map_command_line(line);
  char* const argv[] = {exec_arg("sh"), exec_arg("-c"), mapped.data(), nullptr};
  return start_detached(kShell, argv, false);
}

bool router_command_present(std::string_view command, std::string_view what) {
  bool present = false;
  if (!command.empty() && command.front() == '/') {
    present = access(root_path(command).c_str(), X_OK) == 0;
  } else if (const char* path = std::getenv("PATH")) {
    std::string_view dirs = path;
    for (size_t start = 0; !present && start <= dirs.size();) {
      size_t end = std::min(dirs.find(':', start), dirs.size());
      std::string_view dir = dirs.substr(start, end - start);
      if (!dir.empty()) {
        std::string candidate(dir);
        candidate += '/';
        candidate += command;
        present = access(candidate.c_str(), X_OK) == 0;
      }
      start = end + 1;
    }
  }
  if (!present)
    tarn_log_event("platform", __LINE__, LOG_NOTICE, "%.*s is not installed: %.*s skipped",
                   static_cast<int>(command.size()), command.data(),
                   static_cast<int>(what.size()), what.data());
  return present;
}

int spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return -1;
  bool absolute = argv[0].front() == '/';
  if (absolute && !router_command_present(argv[0], "its start")) return -1;
  std::string mapped;
  return start_detached(program_path(argv[0], mapped), c_argv(argv).data(), !absolute);
}

int spawn_detached(std::initializer_list<std::string_view> argv) {
  return spawn_detached(std::vector<std::string>(argv.begin(), argv.end()));
}

int getShellCommandReturn(std::string_view line, std::string& out, size_t size) {
  std::string mapped = map_command_line(line);
  char* const argv[] = {exec_arg("sh"), exec_arg("-c"), mapped.data(), nullptr};
  return run_captured(kShell, argv, false, out, size, -1);
}

int run_argv_capture(const std::vector<std::string>& argv, std::string& out, size_t size,
                     int timeout_ms) {
  out.clear();
  if (argv.empty() || argv[0].empty()) return -1;
  std::string mapped;
  return run_captured(program_path(argv[0], mapped), c_argv(argv).data(), argv[0].front() != '/',
                      out, size, timeout_ms);
}

int run_argv_capture(std::initializer_list<std::string_view> argv, std::string& out, size_t size,
                     int timeout_ms) {
  return run_argv_capture(std::vector<std::string>(argv.begin(), argv.end()), out, size, timeout_ms);
}
