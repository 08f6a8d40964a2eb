// What one poll of get_status costs on the simulated EC25: wall time, AT exchanges and ubus
// client starts. A benchmark that prints figures, not a test.
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/json.h"
#include "bench/bench_support.h"
#include "support/sandbox.h"

extern "C" int get_status(json_t* args, json_t* result);

namespace {

constexpr int kIterations = 50;

double poll_once() {
  JsonPtr args(json_object()), result(json_object());
  auto start = std::chrono::steady_clock::now();
  get_status(args.get(), result.get());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main() {
  tarn_test::Ec25Sandbox s;
  tarn_bench::configure_interface(s.box);
  poll_once();  // fills the identity cache, as the first poll on a router does
  s.sim.clear_received();
  s.box.clear_fake_calls();

  std::vector<double> times;
  for (int i = 0; i < kIterations; ++i) times.push_back(poll_once());
  std::sort(times.begin(), times.end());
  size_t exchanges = s.sim.received_commands().size();
  size_t ubus_calls = 0;
  for (const std::string& call : s.box.fake_calls()) ubus_calls += call.rfind("ubus", 0) == 0;

  std::printf("iterations                    %d\n", kIterations);
  std::printf("get_status, median            %.1f ms\n", times[times.size() / 2]);
  std::printf("AT exchanges per poll         %.1f\n", double(exchanges) / kIterations);
  std::printf("ubus client starts per poll   %.1f\n", double(ubus_calls) / kIterations);
  return 0;
}
