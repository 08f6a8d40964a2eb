// One send_command exchange against tarn-modem-sim (a separate process, answering at once),
// against a bare write-and-read round trip on a pty that is already open and set up. The
// difference is what the exchange itself costs: open, set-up, flock, drain, close.
//
//   at_exchange_bench [iterations]
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "at/serial.h"
#include "platform/fd.h"

namespace {

using Clock = std::chrono::steady_clock;
const char kPort[] = "/dev/ttyUSB2";

// tarn-modem-sim with the EC25 profile on <root>/dev/ttyUSB2, stopped on destruction.
class SimProcess {
 public:
  // Starts the simulator with its standard output on a pipe and returns once it has printed
  // "ready" and a newline, or once the pipe ends. After a failed pipe() or fork(), ready_ stays
  // false and pid_ stays -1, which the destructor takes as nothing to stop.
  explicit SimProcess(const std::string& root) {
    int out[2];
    if (pipe(out) != 0) return;
    std::string sim = std::string(TARN_BUILD_DIR) + "/tools/tarn-modem-sim";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(sim.c_str(), "tarn-modem-sim", "--root", root.c_str(), "--modem", "ec25", "--link",
            kPort, static_cast<char*>(nullptr));
      // A failed exec ends the child here, which closes its end of the pipe, so the parent's read
      // loop ends instead of waiting.
      _exit(127);
    }
    // The parent has to drop its own write end, or read() would never report end of file when the
    // child dies early.
    close(out[1]);
    UniqueFd from_sim(out[0]);
    std::string said;
    char c;
    while (said.find("ready\n") == std::string::npos && read(from_sim.get(), &c, 1) == 1)
      said += c;
    ready_ = said.find("ready\n") != std::string::npos;
  }
  ~SimProcess() {
    // Passed to kill(), -1 would signal every process this user may signal, and 0 the whole
    // process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Sorts its own copy and needs at least one sample. For an even count it takes the upper middle
// one: 2000 samples give index 1000.
double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// One failed call ends the whole benchmark with status 1, so a median never includes a failed
// exchange.
template <typename Fn>
std::vector<double> time_each(int iterations, Fn&& fn) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    Clock::time_point start = Clock::now();
    if (!fn()) {
      std::fprintf(stderr, "at_exchange_bench: exchange %d failed\n", i);
      std::exit(1);
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return samples;
}

// The same line discipline the exchange sets up, kept open for the whole run.
bool bare_round_trip(int fd, std::string& reply) {
  static const char line[] = "AT\r\n";
  // The -1 leaves out the terminating NUL, so 4 bytes go out.
  if (write(fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) return false;
  reply.clear();
  char chunk[256];
  // The reply may come in pieces, so chunks are joined until a final result shows up. A read that
  // times out returns 0 and counts as a failure.
  while (reply.find("OK") == std::string::npos && reply.find("ERROR") == std::string::npos) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    reply.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  // atoi gives 0 for text that is no number, which also ends up at the default; median_us thus
  // gets a non-empty list.
  if (iterations <= 0) iterations = 2000;
  char root_template[] = "/tmp/at-bench-XXXXXX";
  if (!mkdtemp(root_template)) return 1;
  std::string root = root_template;
  std::string dev = root + "/dev";
  mkdir(dev.c_str(), 0755);
  setenv("TARN_MODEM_ROOT", root.c_str(), 1);

  double exchange = 0, bare = 0;
  {
    SimProcess sim(root);
    if (!sim.ready()) {
      std::fprintf(stderr, "at_exchange_bench: tarn-modem-sim did not start\n");
      return 1;
    }
    std::string reply;
    exchange = median_us(time_each(iterations, [&] {
      // send_command returns 0 for an ERROR reply too, so the text is compared as well.
      return send_command(kPort, "AT", reply, 0) == 0 && reply == "\r\nOK\r\n";
    }));

    // Opened only after the send_command runs are over: this descriptor holds the port exclusively
    // and could make their own opens fail.
    UniqueFd fd(uartOpen(kPort, 115200, 0, 100));
    if (!fd) return 1;
    bare = median_us(time_each(iterations, [&] { return bare_round_trip(fd.get(), reply); }));
  }
  rmdir(dev.c_str());
  rmdir(root.c_str());

  std::printf("iterations                     %d\n", iterations);
  std::printf("send_command exchange, median  %.1f us\n", exchange);
  std::printf("bare pty round trip, median    %.1f us\n", bare);
  std::printf("exchange overhead              %.1f us (target < 1000 us)\n", exchange - bare);
  return 0;
}
