// Peak resident memory of the two things a router runs most: one rpcd poll of get_status through
// tarn_modem_rpc, and "tarn_modem AT ATI", on the simulated EC25, beside a C++ program that only
// links libstdc++ and jansson (memory_floor). Each is run several times through peak_rss; the
// median of the peaks (ru_maxrss, as GNU time reports it) is printed. A benchmark that prints
// figures; the router's are those of a MinSizeRel build (-Os), as shipped.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "support/sandbox.h"

namespace {

constexpr int kRuns = 11;

// Peak resident set of one run in KiB; -1 when it could not start or failed.
long peak_kib(tarn_test::Sandbox& box, const std::vector<std::string>& argv) {
  const std::string report = "/tmp/peak-rss";
  std::vector<std::string> command = tarn_test::program_command(argv);
  std::string launcher = std::string(TARN_BUILD_DIR) + "/bench/peak_rss";
  command.insert(command.begin(), {launcher, box.path(report)});
  box.remove(report);
  if (box.run(command).status != 0) return -1;
  std::string peak = box.read(report);
  return peak.empty() ? -1 : std::stol(peak);
}

long median_peak_kib(tarn_test::Sandbox& box, const std::vector<std::string>& argv) {
  std::vector<long> peaks;
  for (int i = 0; i < kRuns; ++i) peaks.push_back(peak_kib(box, argv));
  std::sort(peaks.begin(), peaks.end());
  return peaks.front() < 0 ? -1 : peaks[peaks.size() / 2];
}

void report(const char* what, long peak, long floor) {
  std::printf("%-34s %6ld KiB   above the floor %5ld KiB\n", what, peak, peak - floor);
}

}  // namespace

int main() {
  tarn_test::Ec25Sandbox s;
  tarn_bench::configure_interface(s.box);
  long floor = median_peak_kib(s.box, {std::string(TARN_BUILD_DIR) + "/bench/memory_floor"});
  long status = median_peak_kib(s.box, {"tarn_modem_rpc", "call", "get_status"});
  long ati = median_peak_kib(s.box, {"tarn_modem", "-B", "1-1.2", "AT", "ATI"});
  if (floor < 0 || status < 0 || ati < 0) {
    std::fprintf(stderr, "memory_bench: a program failed\n");
    return 1;
  }
  std::printf("peak resident memory, median of %d runs, %s build\n", kRuns, TARN_BUILD_TYPE);
  std::printf("%-34s %6ld KiB\n", "C++/jansson floor", floor);
  report("tarn_modem_rpc call get_status", status, floor);
  report("tarn_modem -B 1-1.2 AT ATI", ati, floor);
  return 0;
}
