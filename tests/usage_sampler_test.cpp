// The data usage sampler against a real kernel interface in a private network namespace and the
// simulated EC25: traffic counted to the SIM, flash writes only when due, the limit's
// disconnect and its lifting at the next period.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/uci.h"
#include "support/netns.h"
#include "support/sandbox.h"
#include "usage/sampler.h"
#include "usage/usage_store.h"

namespace {

const std::string kIccid = "89490200001234567890";  // the EC25 profile's SIM

// Datagrams out of wwan0 (a link without ARP): its tx counter grows by at least the payload.
void send_out(size_t count, size_t size) {
  UniqueFd sock(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "10.64.0.9", &to.sin_addr);
  std::string payload(size, 'x');
  for (size_t i = 0; i < count; ++i)
    sendto(sock.get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof to);
}

std::string uci_value(const std::string& path) {
  TuciHandle ctx = tuci_init();
  std::string value;
  if (ctx) tuci_get(ctx.get(), path, value, 64);
  return value.empty() ? "-" : value;
}

std::string usage_line(int32_t today) {
  auto store = UsageStore::open();
  const SimUsage* sim = store ? find_sim_usage(store->db(), kIccid) : nullptr;
  if (!sim) return "none";
  Traffic t = usage_of_period(*sim, today, read_data_plan(kIccid).billing_day);
  return std::string(t.up >= 20000 ? "up>=20000" : "up<20000") +
         (t.total() >= (1u << 20) ? " total>=1MiB" : " total<1MiB");
}

std::string flushed_at() {
  std::string text;
  read_file(kUsageFlashFile, text, 1 << 20);
  auto db = usage_db_from_json(text);
  return db ? std::to_string(db->flushed_at) : "none";
}

// EC25 at 1-1.2 with a qmi interface (wwan0). The simulator runs as a process of its own: the
// namespace child is forked, and a fork beside another thread holding a lock (the allocator's
// under ASan) can hang.
struct Board {
  tarn_test::Sandbox box{tarn_test::with_modems({"ec25"})};
  tarn_test::BackgroundProcess sim;
  bool ready = sim.start(
      {"tarn-modem-sim", "--root", box.root(), "--modem", "ec25", "--link", "/dev/ttyUSB2"});
  Board() {
    box.write("/etc/config/network", box.read("/etc/config/network") +
                                         "\nconfig interface 'modem_1_1_2'\n\toption proto 'qmi'\n"
                                         "\toption device '/dev/cdc-wdm0'\n");
  }
};

TEST(UsageSampler, CountsFlushesDisconnectsAndLifts) {
  Board board;
  ASSERT_TRUE(board.ready);
  TuciHandle ctx = tuci_init();
  ASSERT_TRUE(ctx);
  tuci_set(ctx.get(), "tarnmodem." + kIccid, "plan");
  tuci_set(ctx.get(), "tarnmodem." + kIccid + ".billing_day", "1");
  tuci_set(ctx.get(), "tarnmodem." + kIccid + ".limit", "1");
  tuci_set(ctx.get(), "tarnmodem." + kIccid + ".action", "disconnect");
  ASSERT_EQ(tuci_commit(ctx.get(), "tarnmodem"), 0);

  const int32_t today = days_from_civil(2026, 12, 21);
  const int32_t next_period = days_from_civil(2027, 1, 1);
  const int64_t t0 = 1800000000;
  tarn_test::NetnsResult r = tarn_test::run_in_netns([&] {
    std::string out;
    sample_data_usage(t0, today);  // starts the link; the first flash write is due at once
    out += "start: " + usage_line(today) + ", flushed " + flushed_at() + "\n";
    send_out(20, 1000);
    sample_data_usage(t0 + 60, today);
    out += "20 KB: " + usage_line(today) + ", flushed " + flushed_at() + ", disabled " +
           uci_value("network.modem_1_1_2.disabled") + "\n";
    send_out(1100, 1000);
    sample_data_usage(t0 + 120, today);
    out += "1.1 MB: " + usage_line(today) + ", disabled " +
           uci_value("network.modem_1_1_2.disabled") + "\n";
    sample_data_usage(t0 + 180, next_period);
    out += "next period: " + usage_line(next_period) + ", flushed " + flushed_at() + ", disabled " +
           uci_value("network.modem_1_1_2.disabled") + "\n";
    return out;
  });
  if (!r.ran) GTEST_SKIP() << r.skip_reason;
  EXPECT_EQ(r.output,
            "start: none, flushed 1800000000\n"
            "20 KB: up>=20000 total<1MiB, flushed 1800000000, disabled -\n"
            "1.1 MB: up>=20000 total>=1MiB, disabled 1\n"
            "next period: up<20000 total<1MiB, flushed 1800000180, disabled 0\n");
}

uint64_t period_up(const std::string& file, int32_t today) {
  std::string text;
  read_file(file, text, 1 << 20);
  auto db = usage_db_from_json(text);
  const SimUsage* sim = db ? find_sim_usage(*db, kIccid) : nullptr;
  return sim ? usage_of_period(*sim, today, 1).up : 0;
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 600; ++i) {  // 60 s: other suites load the machine
    if (done()) return true;
    usleep(100000);
  }
  return false;
}

// The watchdog's process samples every (scaled) interval. A kill -9 leaves both files whole;
// what the killed process had not sampled is counted at the first sample after the restart
// (the counters are the interface's, and the last sample is kept), and a clean stop writes
// the figures to flash.
TEST(UsageSampler, WatchdogProcessKilledBetweenFlushes) {
  Board board;
  ASSERT_TRUE(board.ready);
  tarn_test::NetnsResult r = tarn_test::run_in_netns([] {
    ::setenv("TARN_MODEM_TIME_SCALE", "0.02", 1);  // samples 1.2 s apart
    const int32_t today = local_today();
    std::string out;
    auto runtime_up = [&] { return period_up(kUsageRuntimeFile, today); };
    {
      tarn_test::BackgroundProcess watchdog;
      if (!watchdog.start({"tarn_modem", "watchdog"})) return std::string("no watchdog");
      if (!wait_until([] {
            return usage_db_from_json([] {
                     std::string t;
                     read_file(kUsageRuntimeFile, t, 1 << 20);
                     return t;
                   }())
                .has_value();
          }))
        return std::string("no first sample");
      send_out(50, 1000);
      out += wait_until([&] { return runtime_up() >= 50000; }) ? "counted" : "not counted";
      ::kill(watchdog.pid(), SIGKILL);
      watchdog.stop();
    }
    std::string flash, runtime;
    read_file(kUsageFlashFile, flash, 1 << 20);
    read_file(kUsageRuntimeFile, runtime, 1 << 20);
    out += usage_db_from_json(flash) && usage_db_from_json(runtime) ? ", files whole" : ", torn";
    send_out(50, 1000);  // while no sampler runs
    {
      tarn_test::BackgroundProcess watchdog;
      if (!watchdog.start({"tarn_modem", "watchdog"})) return out + ", no restart";
      out += wait_until([&] { return runtime_up() >= 100000; }) ? ", nothing lost" : ", lost";
      watchdog.stop();  // SIGTERM: a clean stop
    }
    out += period_up(kUsageFlashFile, today) >= 100000 ? ", on flash" : ", not on flash";
    return out;
  });
  if (!r.ran) GTEST_SKIP() << r.skip_reason;
  EXPECT_EQ(r.output, "counted, files whole, nothing lost, on flash");
}

}  // namespace
