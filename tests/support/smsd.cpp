/*
 * Runs a program in a forked child with its output in a log file, and ends it with SIGTERM, then
 * SIGKILL. running() and stop() share pid_: whichever reaps the child sets it to -1, so that pid
 * is not signalled again. Once running() has reaped it, the exit status is gone and stop() returns
 * -1.
 */
#include "support/smsd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarn_test {

SmsdProcess::SmsdProcess(std::vector<std::string> argv, const std::string& log_path) {
  // Everything is ready before the fork: a simulator's thread may hold the allocator.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    execv(args[0], args.data());
    _exit(127);
  }
}

bool SmsdProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
  return pid_ > 0;
}

int SmsdProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // 150 polls of 100 ms give the child about 15 s; done stays 0 while it still runs.
  for (int i = 0; i < 150 && (done = waitpid(pid_, &status, WNOHANG)) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (done == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarn_test
