// The data usage sampler against a real kernel interface in a private network namespace and the
// simulated EC25: traffic counted to the SIM, flash writes only when due, the limit's
// disconnect and its lifting at the next period.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The simulator runs as a process of its own: the namespace child is forked, and a fork
// beside another thread holding a lock (the allocator's under ASan) can hang.
TEST(UsageSampler, CountsFlushesDisconnectsAndLifts) {
  tarn_test::Sandbox box(tarn_test::with_modems({"ec25"}));
  tarn_test::BackgroundProcess sim;
  ASSERT_TRUE(sim.start({"tarn-modem-sim", "--root", box.root(), "--modem", "ec25", "--link",
                         "/dev/ttyUSB2"}));
  box.write("/etc/config/network", box.read("/etc/config/network") +
                                       "\nconfig interface 'modem_1_1_2'\n\toption proto 'qmi'\n"
                                       "\toption device '/dev/cdc-wdm0'\n");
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

}  // namespace
