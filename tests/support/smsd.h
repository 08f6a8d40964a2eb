#pragma once
// Debian's smsd (smstools) as a child of the test, in the foreground: the real SMS gateway the
// program's configuration is written for.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tarn_test {

constexpr char kSmsdProgram[] = "/usr/sbin/smsd";

class SmsdProcess {
 public:
  // argv[0] is the program; its output goes to log_path.
  SmsdProcess(std::vector<std::string> argv, const std::string& log_path);
  ~SmsdProcess() { stop(); }
  SmsdProcess(const SmsdProcess&) = delete;
  SmsdProcess& operator=(const SmsdProcess&) = delete;

  bool running();
  // SIGTERM, then the wait; smsd ends its modem process first (about 3 s). The exit status,
  // 128+N when killed by signal N, -1 when not running.
  int stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace tarn_test
