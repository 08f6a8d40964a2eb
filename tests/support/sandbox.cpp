/*
 * Builds a temporary router root with the make-sandbox script, points the test process's
 * environment at it and runs programs against it. The Sandbox constructor changes TARN_MODEM_ROOT
 * and PATH for the whole process and the destructor puts them back, so overlapping sandboxes have
 * to end in reverse order. Sandbox::run feeds a program and collects its output until it ends,
 * while BackgroundProcess keeps one running once it has said "ready". Both resolve their command
 * through program_command, which adds the emulator for built programs. raw_exchange bypasses all
 * this and talks to a device node directly.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/fd.h"

extern char** environ;

namespace tarn_test {
namespace {

// For "/a/b/c" this makes "/a", "/a/b" and then the whole path; the search starts at 1 to skip the
// leading slash. Errors are ignored because existing directories are normal, and a real failure
// shows when a file is written there.
void mkdirs(const std::string& dir) {
  for (size_t pos = 1; (pos = dir.find('/', pos)) != std::string::npos; ++pos)
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
}

// "/a/b" gives "/a"; "/a" and a name without a slash both give "/".
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

void write_text(const std::string& fs_path, std::string_view content) {
  mkdirs(parent_of(fs_path));
  std::ofstream out(fs_path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open or failed directory creation also ends up here, as the stream keeps its error
  // state.
  if (!out) throw std::runtime_error("sandbox: cannot write " + fs_path);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // Zero tells nftw to go on, so one entry that cannot be removed does not stop the rest.
  return 0;
}

// Links are removed, never followed: lstat looks at the link itself and FTW_PHYS keeps the walk
// inside the tree. FTW_DEPTH visits contents before their directory, which must be empty to be
// removed. A missing path is no error.
void remove_tree(const std::string& fs_path) {
  struct stat st;
  if (::lstat(fs_path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(fs_path.c_str());
    return;
  }
  ::nftw(fs_path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string temp_base() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// Appends at most what a test could sensibly read; a runaway child cannot eat memory.
bool drain(int fd, std::string& into) {
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    // Past 64 MiB the data is still read but dropped, so the child does not block on a full pipe.
    if (into.size() < (64u << 20)) into.append(buf, static_cast<size_t>(n));
    return true;
  }
  // False means end of file or a real error, and the caller then closes the descriptor; a read
  // that merely has to be retried counts as still open.
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// These two wrappers release the spawn structures on every return path.
struct SpawnActions {
  posix_spawn_file_actions_t fa;
  SpawnActions() { posix_spawn_file_actions_init(&fa); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t a;
  SpawnAttr() { posix_spawnattr_init(&a); }
  ~SpawnAttr() { posix_spawnattr_destroy(&a); }
};

// An inherited variable is left out when extra sets the same key, as a duplicate would leave it to
// the child which value it sees. With extra "A=2", an inherited "A=1" is dropped and "A=2"
// appended.
std::vector<std::string> merged_env(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (const auto& x : extra)
      if (std::string_view(x).substr(0, x.find('=')) == key) overridden = true;
    if (!overridden) env.emplace_back(kv);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings of v, so v must stay alive and unchanged until the spawn call
// is done. The closing null is the end mark that argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the child: its exit status, 128+N when killed by signal N, else -1.
int wait_exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code is passed on as it is; a child killed by SIGKILL gives 128 + 9 = 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

// Any other name comes back unchanged, which program_command uses to tell the project's programs
// from the system's.
std::string built_program(const std::string& name) {
  std::string build = TARN_BUILD_DIR;
  if (name == "tarn-modem-sim") return build + "/tools/tarn-modem-sim";
  if (name == "tarn-sms-manager") return build + "/tarn-sms-manager";
  if (name == "tarn_modem" || name == "tarn_modem_rpc" || name == "tarn_modem.so")
    return build + "/" + name;
  return name;
}

bool under_emulator() { return !std::string_view(TARN_TEST_EMULATOR).empty(); }

std::vector<std::string> program_command(std::vector<std::string> argv) {
  if (argv.empty()) return argv;
  std::string resolved = built_program(argv[0]);
  bool built = resolved != argv[0];
  argv[0] = resolved;
  // System tools run natively even when the built programs need an emulator.
  if (!built || !under_emulator()) return argv;
  std::vector<std::string> command;
  std::istringstream words(TARN_TEST_EMULATOR);
  // The setting is split at white space, so "emu -L /x" becomes three arguments placed before the
  // program.
  for (std::string word; words >> word;) command.push_back(word);
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::string program_shell_command(const std::string& name) {
  std::string line;
  for (const std::string& word : program_command({name})) {
    if (!line.empty()) line += ' ';
    // The quotes keep a path with spaces as one shell word; the words must not contain a single
    // quote themselves.
    line += "'" + word + "'";
  }
  return line;
}

std::string make_sandbox_script() { return std::string(TARN_SOURCE_DIR) + "/tools/make-sandbox"; }

Sandbox::Sandbox(SandboxOptions options) {
  std::string tmpl = temp_base() + "/tarn-sandbox-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("sandbox: mkdtemp failed");
  root_ = tmpl;

  std::vector<std::string> argv{make_sandbox_script(), root_};
  for (const auto& m : options.modems) argv.insert(argv.end(), {"--modem", m});
  argv.insert(argv.end(), {"--sim", options.sim, "--usb-port", options.usb_port, "--country",
                           options.country});
  if (!options.build_in_modem.empty())
    argv.insert(argv.end(), {"--build-in-modem", options.build_in_modem});
  if (!options.pcie_bus.empty()) argv.insert(argv.end(), {"--pcie-bus", options.pcie_bus});
  // The script runs before the environment is changed. A constructor that throws gets no
  // destructor call, so the failure path has to remove the tree itself but has no variables to
  // restore.
  RunResult r = run(argv, "", {}, 30000);
  if (r.status != 0) {
    remove_tree(root_);
    throw std::runtime_error("sandbox: make-sandbox failed: " + r.err);
  }

  // The flags record whether a variable existed at all, so the destructor can unset it rather than
  // leave it empty.
  if (const char* v = std::getenv("TARN_MODEM_ROOT")) had_root_env_ = true, saved_root_env_ = v;
  if (const char* v = std::getenv("PATH")) had_path_env_ = true, saved_path_env_ = v;
  ::setenv("TARN_MODEM_ROOT", root_.c_str(), 1);
  // The sandbox's bin comes first so that its programs win over the system's: root "/tmp/r" and
  // PATH "/usr/bin" give "/tmp/r/bin:/usr/bin".
  std::string path = root_ + "/bin";
  path += had_path_env_ ? ":" + saved_path_env_ : ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
}

Sandbox::~Sandbox() {
  // The simulators work inside the root, so they end before it is removed.
  stop_sims();
  if (had_root_env_) ::setenv("TARN_MODEM_ROOT", saved_root_env_.c_str(), 1);
  else ::unsetenv("TARN_MODEM_ROOT");
  if (had_path_env_) ::setenv("PATH", saved_path_env_.c_str(), 1);
  else ::unsetenv("PATH");
  const char* keep = std::getenv("TARN_KEEP_SANDBOX");
  if (!(keep && *keep)) remove_tree(root_);
}

std::string Sandbox::path(std::string_view router_path) const {
  // A path without a leading slash is taken from the root too: "etc/x" and "/etc/x" name the same
  // file.
  if (router_path.empty() || router_path.front() != '/') return root_ + "/" + std::string(router_path);
  return root_ + std::string(router_path);
}

void Sandbox::write(std::string_view router_path, std::string_view content) {
  write_text(path(router_path), content);
}

// A missing file reads as "", just like an empty one; exists() tells them apart.
std::string Sandbox::read(std::string_view router_path) const {
  std::ifstream in(path(router_path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Sandbox::exists(std::string_view router_path) const {
  struct stat st;
  // lstat makes a dangling symbolic link count as existing.
  return ::lstat(path(router_path).c_str(), &st) == 0;
}

void Sandbox::remove(std::string_view router_path) { remove_tree(path(router_path)); }

void Sandbox::add_usb_modem(const std::string& bus, const std::string& vid,
                            const std::string& pid, const std::vector<UsbInterface>& interfaces) {
  std::string node = "/tmp/usbnode/" + bus + "/node";
  write(node + "/idVendor", vid + "\n");
  write(node + "/idProduct", pid + "\n");
  for (const auto& itf : interfaces) {
    // Bus "1-1" with interface number 2 gives the directory "1-1:1.2" under the node; a device
    // name adds one more directory inside it.
    std::string dir = path(node + "/" + bus + ":1." + std::to_string(itf.number));
    mkdirs(itf.device.empty() ? dir : dir + "/" + itf.device);
  }
}

void Sandbox::add_pci_modem(const std::string& addr, const std::string& vid,
                            const std::string& pid) {
  std::string dev = "/sys/bus/pci/devices/" + addr;
  write(dev + "/vendor", vid + "\n");
  write(dev + "/device", pid + "\n");
  write(dev + "/class", "0x0d4000\n");
  mkdirs(path(dev + "/mhi0/mhi_DUN"));
  mkdirs(path(dev + "/mhi0/mhi_QMI0"));
}

// The argument may be a USB bus or a PCI address. Both places are cleared, since removing an
// absent path does nothing.
void Sandbox::remove_modem(const std::string& bus) {
  remove("/tmp/usbnode/" + bus);
  remove("/sys/bus/pci/devices/" + bus);
}

tarn_sim::SimModem& Sandbox::start_sim(const std::string& profile,
                                       const std::vector<std::string>& links) {
  std::string error;
  auto p = tarn_sim::load_profile(profile, &error);
  if (!p) throw std::runtime_error("sandbox: " + error);
  // The simulators are held by pointer, so the returned reference survives later additions to the
  // vector; it ends with stop_sims or the sandbox. All of them are given the same command log.
  sims_.push_back(std::make_unique<tarn_sim::SimModem>(std::move(*p), root_, links,
                                                       root_ + "/tmp/sim-commands.log"));
  return *sims_.back();
}

void Sandbox::stop_sims() { sims_.clear(); }

// Empty lines are kept, and a missing log gives an empty list.
std::vector<std::string> Sandbox::fake_calls() const {
  std::vector<std::string> lines;
  std::istringstream in(read("/tmp/fake-calls.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void Sandbox::clear_fake_calls() { write("/tmp/fake-calls.log", ""); }

void Sandbox::set_ubus_reply(const std::string& object, const std::string& method,
                             const std::string& json_text) {
  // Object "network" and method "reload" map to /etc/fake-ubus/network.reload.json.
  write("/etc/fake-ubus/" + object + "." + method + ".json", json_text);
}

void Sandbox::set_ubus_delay(const std::string& object, const std::string& method,
                             int seconds) {
  write("/etc/fake-ubus/" + object + "." + method + ".delay", std::to_string(seconds) + "\n");
}

RunResult Sandbox::run(std::vector<std::string> argv, std::string stdin_text,
                       std::vector<std::string> extra_env, int timeout_ms) const {
  RunResult result;
  if (argv.empty()) return result;
  // A child may exit before it reads its input; that must not kill the test.
  static const bool sigpipe_ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipe_ignored;
  argv = program_command(std::move(argv));
  // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
  // own input open and never see its end. The dup2 actions below make copies without that flag.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  UniqueFd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  SpawnActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa.fa, err_w.get(), 2);
  SpawnAttr attr;
  // Own process group, so a timeout can end the child and whatever it started in the group.
  posix_spawnattr_setpgroup(&attr.a, 0);
  // An empty signal mask keeps the child from inheriting signals blocked in the test.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = merged_env(extra_env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(env);
  pid_t pid;
  int rc = posix_spawnp(&pid, c_argv[0], &fa.fa, &attr.a, c_argv.data(), c_env.data());
  // The child's ends must be closed here, or the output pipes would never reach end of file.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) {
    result.err = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
    return result;
  }

  ::fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out_r.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_r.get(), F_SETFL, O_NONBLOCK);
  size_t written = 0;
  // With no input the pipe closes at once, so a child that reads sees end of file.
  if (stdin_text.empty()) in_w.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool killed = false;
  // Input and both outputs are served together, because a child blocked on a full output pipe
  // would stop reading its input. The loop ends when both outputs close, not when the child exits:
  // a descendant that still holds one keeps it going until the timeout.
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    // A closed descriptor is negative here, and poll skips negative entries.
    pollfd fds[3] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}, {in_w.get(), POLLOUT, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    // The negative pid addresses the whole group. After the kill the loop goes on to collect what
    // is left in the pipes, and the status becomes 137 if the kill ended the child. A negative
    // timeout_ms means no deadline.
    if (timeout_ms >= 0 && left <= 0 && !killed) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    int wait = timeout_ms < 0 || killed ? 1000 : static_cast<int>(left);
    if (::poll(fds, 3, wait) < 0 && errno != EINTR) break;
    // Any event leads to a read, including a hang-up without data, which is how the end of output
    // is noticed.
    if (fds[0].revents && !drain(out_r.get(), result.out)) out_r.reset();
    if (fds[1].revents && !drain(err_r.get(), result.err)) err_r.reset();
    if (fds[2].revents) {
      ssize_t n = ::write(in_w.get(), stdin_text.data() + written, stdin_text.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A child that closed its input early ends only the writing; its output is still collected.
      if (n < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();
      if (written == stdin_text.size()) in_w.reset();
    }
  }
  result.status = wait_exit_status(pid);
  return result;
}

SandboxOptions with_modems(std::vector<std::string> modems) {
  SandboxOptions o;
  o.modems = std::move(modems);
  return o;
}

// sim refers to a simulator owned by box, so box has to be declared before it in the class.
Ec25Sandbox::Ec25Sandbox()
    : box(with_modems({"ec25"})), sim(box.start_sim("ec25", {"/dev/ttyUSB2"})) {}

}  // namespace tarn_test

namespace tarn_test {

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Gives the process 500 waits of 10 ms, about five seconds, to end on SIGTERM before SIGKILL
    // follows.
    for (int i = 0; i < 500; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(10000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Returns true once the program prints the line "ready"; earlier lines are kept in lines_. After a
// timeout the child is still running and pid_ still set, so stop() or the destructor has to end
// it. A second start while one is running is refused.
bool BackgroundProcess::start(std::vector<std::string> argv, int timeout_ms) {
  if (pid_ > 0 || argv.empty()) return false;
  argv = program_command(std::move(argv));
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  UniqueFd out_w(out_pipe[1]);
  out_fd_ = out_pipe[0];
  SpawnActions fa;
  posix_spawn_file_actions_adddup2(&fa.fa, out_w.get(), 1);
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.a, &none);
  posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGMASK);
  auto c_argv = c_strings(argv);
  // The current environment is passed on, including the root and PATH a live Sandbox has set.
  if (posix_spawnp(&pid_, c_argv[0], &fa.fa, &attr.a, c_argv.data(), environ) != 0) {
    pid_ = -1;
    return false;
  }
  // With this copy closed, the read below returns 0 as soon as the program's side is closed.
  out_w.reset();
  std::string pending;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    // A timeout or interrupted wait goes back to the deadline check, which decides whether to give
    // up.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return false;  // exited before "ready"
    pending.append(buf, static_cast<size_t>(n));
    // Reads need not match lines: "a\nrea" stores "a" and keeps "rea" until "dy\n" completes it.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "ready") return true;
      lines_.push_back(line);
    }
  }
}

int BackgroundProcess::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // pid_ is cleared so the destructor cannot signal a pid that was already reaped. The wait has no
  // time limit; a program that does not handle SIGTERM gives 128 + 15 = 143.
  return wait_exit_status(std::exchange(pid_, -1));
}

std::string raw_exchange(const std::string& fs_path, const std::string& command, int idle_ms,
                         int* reads) {
  if (reads) *reads = 0;
  UniqueFd fd(::open(fs_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return "";
  termios t;
  // Raw mode turns off echo and line-end translation, which would alter the reply. A path that is
  // no terminal fails this call and is used as it is.
  if (::tcgetattr(fd.get(), &t) == 0) {
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd.get(), TCSANOW, &t);
  }
  std::string line = command + "\r\n";
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
  std::string reply;
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // idle_ms limits each silence, not the whole exchange, so a reply that keeps coming can take
    // longer.
    if (::poll(&p, 1, idle_ms) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    // Only reads that brought data count, so a caller can see in how many pieces the reply came.
    if (reads) ++*reads;
    reply.append(buf, static_cast<size_t>(n));
    // Stop at the final line, not before its line end: the last LF may come in a read of its own.
    bool final_word = reply.find("OK") != std::string::npos || reply.find("ERROR") != std::string::npos;
    // After "OK\r" the loop waits once more, and the "\n" in the next read ends it. The reply is
    // never empty here, so back() is valid.
    if (final_word && reply.back() == '\n') break;
  }
  return reply;
}

}  // namespace tarn_test
