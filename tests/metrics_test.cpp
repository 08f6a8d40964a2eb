// The Prometheus text of `tarn_modem metrics`: the writer's format rules, the command against
// the simulated EC25 checked by Debian's promtool, and the exporter collector under Debian's
// Lua 5.1 with stand-ins of the exporter's globals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metrics/modem_metrics.h"
#include "metrics/prometheus.h"
#include "platform/files.h"
#include "platform/json.h"
#include "support/netns.h"
#include "support/sandbox.h"
#include "usage/data_usage.h"
#include "usage/usage_store.h"

namespace {

using tarn_test::Ec25Sandbox;
using tarn_test::RunResult;
using tarn_test::Sandbox;

// Samples arrive interleaved (a_total, b, a_total), but the text groups them: families come in the
// order of their declaration, and the samples of one family in the order they were added. A family
// with no sample leaves no header, and a sample whose family was never declared is dropped.
TEST(MetricsText, FamiliesOnceAndTogetherWithEscapes) {
  MetricsText m;
  // The help text holds one real backslash and one real newline, and both must come out escaped
  // because HELP is a single line. The quotes stay bare here, whereas the label value of b needs
  // them escaped as well.
  m.family("a_total", MetricType::Counter, "Help with \\ and\nnewline \"kept\".");
  m.family("b", MetricType::Gauge, "B.");
  m.family("unused", MetricType::Gauge, "Never sampled.");
  m.family("a_total", MetricType::Gauge, "Declared again: ignored.");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: it would round to 9007199254740992.
  // The expected last digit 3 proves that integers are written without passing through a double.
  m.sample("a_total", {{"bus", "1-1.2"}}, int64_t{9007199254740993});
  m.sample("b", {{"operator", "Tele\"com\\Net\nX"}}, 1.5);
  m.sample("a_total", {{"bus", "2-1"}}, int64_t{0});
  m.sample("undeclared", {}, int64_t{1});
  m.sample("b", {}, 0.1);
  EXPECT_EQ(m.text(),
            "# HELP a_total Help with \\\\ and\\nnewline \"kept\".\n"
            "# TYPE a_total counter\n"
            "a_total{bus=\"1-1.2\"} 9007199254740993\n"
            "a_total{bus=\"2-1\"} 0\n"
            "# HELP b B.\n"
            "# TYPE b gauge\n"
            "b{operator=\"Tele\\\"com\\\\Net\\nX\"} 1.5\n"
            "b 0.1\n");
  // Prometheus spells these values NaN and -Inf, while printf gives nan and -inf, so the special
  // values need handling of their own.
  EXPECT_EQ(format_metric_value(0.0 / 0.0), "NaN");
  EXPECT_EQ(format_metric_value(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(format_metric_value(-94), "-94");
}

// The text goes to promtool on its standard input. The exit status is nonzero for text that does
// not parse and also for lint findings, so a status of 0 covers both.
RunResult promtool_check(const Sandbox& box, const std::string& text) {
  return box.run({"promtool", "check", "metrics"}, text);
}

// The list has no braces, so that a test can open it with "{" and append a further label such as
// operator or action before closing it.
const std::string kLabels =
    "bus=\"1-1.2\",model=\"EC25EFAR06A06M4G\",imei=\"866758041234567\",iccid=\"8949\","
    "network_type=\"NR5G-NSA\"";

// Two modems as get_status reports them: one registered with its interface counters, one
// whose SIM asks for its PIN; the operator's quote and backslash are escaped in its label.
TEST(StatusMetrics, FromTheStatusDocument) {
  // The second modem has no carrier, signal or network object. Its signal, connection and traffic
  // samples must therefore be missing rather than 0, while registered is still reported as 0. For
  // the first modem, network status 0 comes out as connected 1.
  JsonPtr status(json_loads(
      "{\"modems\": [{\"bus\": \"1-1.2\", \"simcard\": {\"status\": 0, \"carrier\": "
      "\"Tele\\\"Net\\\\\", \"iccid\": \"8949\", \"signal\": {\"mode\": 4, \"network_type\": "
      "\"NR5G-NSA\", \"rsrp\": -94, \"sinr\": 14.5, \"strength\": 3}}, \"network\": {\"tx\": "
      "1048576, \"rx\": 8589934592, \"status\": 0}}, {\"bus\": \"1-1.3\", \"simcard\": "
      "{\"status\": 2}}], \"new_sms_count\": 2}",
      0, nullptr));
  ASSERT_TRUE(status);
  std::vector<ModemFacts> facts(2);
  // 5000 is the received and 600 the transmitted byte count of the interface. The watchdog values
  // are enabled, 3 consecutive failures, step 2 and the recent actions, each of which becomes a
  // sample with its own action label.
  facts[0] = {"1-1.2", "EC25EFAR06A06M4G", "866758041234567", 5000, 600,
              ModemFacts::Watchdog{true, 3, 2, {{"restart_interface", 2}, {"recovered", 1}}}};
  // Without counters and watchdog data this modem gets no interface or watchdog samples. Its empty
  // IMEI still appears as imei="", so all samples of a family carry the same label names.
  facts[1] = {"1-1.3", "E3276", "", std::nullopt, std::nullopt, std::nullopt};
  MetricsText m;
  add_status_metrics(status.get(), facts, m);
  const std::string other = "bus=\"1-1.3\",model=\"E3276\",imei=\"\",iccid=\"\",network_type=\"\"";
  std::string text = m.text();
  // The HELP texts are checked by promtool below; here the samples.
  std::string samples;
  // Copies each line that does not start with '#', its newline included. The loop relies on the
  // last line ending in a newline too: otherwise find returns npos, and end + 1 wraps round to 0.
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (text[at] != '#') samples += text.substr(at, end - at + 1);
  }
  const std::string a = "{" + kLabels, b = "{" + other;
  // clang-format off
  EXPECT_EQ(samples,
            "tarn_modem_info" + a + ",operator=\"Tele\\\"Net\\\\\"} 1\n"
            "tarn_modem_info" + b + ",operator=\"\"} 1\n"
            "tarn_modem_sim_status" + a + "} 0\n"
            "tarn_modem_sim_status" + b + "} 2\n"
            "tarn_modem_registered" + a + "} 1\n"
            "tarn_modem_registered" + b + "} 0\n"
            "tarn_modem_signal_level" + a + "} 3\n"
            "tarn_modem_signal_rsrp_dbm" + a + "} -94\n"
            "tarn_modem_signal_sinr_db" + a + "} 14.5\n"
            "tarn_modem_connected" + a + "} 1\n"
            "tarn_modem_transmit_bytes_total" + a + "} 1048576\n"
            "tarn_modem_receive_bytes_total" + a + "} 8589934592\n"
            "tarn_modem_interface_transmit_bytes_total" + a + "} 600\n"
            "tarn_modem_interface_receive_bytes_total" + a + "} 5000\n"
            "tarn_modem_watchdog_enabled" + a + "} 1\n"
            "tarn_modem_watchdog_consecutive_failures" + a + "} 3\n"
            "tarn_modem_watchdog_step" + a + "} 2\n"
            "tarn_modem_watchdog_recent_actions" + a + ",action=\"restart_interface\"} 2\n"
            "tarn_modem_watchdog_recent_actions" + a + ",action=\"recovered\"} 1\n"
            "tarn_modem_new_sms 2\n");
  // clang-format on
  Sandbox box;
  RunResult check = promtool_check(box, text);
  EXPECT_EQ(check.status, 0) << check.out << check.err << text;
}

TEST(UsageMetrics, TodayPeriodAndLimitPerSim) {
  // With a period that starts on the 15th, the day numbers around 21 December matter: today - 10
  // is 11 December and falls in the previous period, while today - 5 is 16 December and counts.
  // The period sums are thus 5 + 1 = 6 up and 6 + 2 = 8 down.
  const int32_t today = days_from_civil(2026, 12, 21);
  UsageDb db;
  add_traffic(sim_usage(db, "89490200001234567890"), today - 10, 15, {100, 100});  // before the 15th
  add_traffic(sim_usage(db, "89490200001234567890"), today - 5, 15, {5, 6});
  add_traffic(sim_usage(db, "89490200001234567890"), today, 15, {1, 2});
  // 3 << 30 is 3221225472 bytes, more than a signed 32-bit number holds. The traffic is dated
  // yesterday, so it counts for the period while today's samples for this SIM are 0, not absent.
  add_traffic(sim_usage(db, "8944110012345678901F"), today - 1, 1, {3ull << 30, 0});
  DataPlan capped;
  // 1024 MiB is 1073741824 bytes, which the 3 GiB of the second SIM exceed, so its limit counts as
  // reached. The first plan sets no limit, and its SIM gets neither of the two limit samples.
  capped.limit_mib = 1024;
  MetricsText m;
  add_usage_metrics(db, {DataPlan{15}, capped}, today, m);
  const std::string a = "iccid=\"89490200001234567890\"", b = "iccid=\"8944110012345678901F\"";
  std::string text = m.text();
  std::string samples;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (text[at] != '#') samples += text.substr(at, end - at + 1);
  }
  EXPECT_EQ(samples,
            "tarn_modem_data_usage_today_bytes{" + a + ",direction=\"up\"} 1\n"
            "tarn_modem_data_usage_today_bytes{" + a + ",direction=\"down\"} 2\n"
            "tarn_modem_data_usage_today_bytes{" + b + ",direction=\"up\"} 0\n"
            "tarn_modem_data_usage_today_bytes{" + b + ",direction=\"down\"} 0\n"
            "tarn_modem_data_usage_period_bytes{" + a + ",direction=\"up\"} 6\n"
            "tarn_modem_data_usage_period_bytes{" + a + ",direction=\"down\"} 8\n"
            "tarn_modem_data_usage_period_bytes{" + b + ",direction=\"up\"} 3221225472\n"
            "tarn_modem_data_usage_period_bytes{" + b + ",direction=\"down\"} 0\n"
            "tarn_modem_data_limit_bytes{" + b + "} 1073741824\n"
            "tarn_modem_data_limit_reached{" + b + "} 1\n");
  Sandbox box;
  RunResult check = promtool_check(box, text);
  EXPECT_EQ(check.status, 0) << check.out << check.err << text;
}

// Appends to the existing network configuration, so the sections already there survive. The
// section name is the bus 1-1.2 with '-' and '.' turned into '_'; under another name the modem
// would have no configured interface.
void add_qmi_interface(Sandbox& box) {
  box.write("/etc/config/network", box.read("/etc/config/network") +
                                       "\nconfig interface 'modem_1_1_2'\n\toption proto 'qmi'\n"
                                       "\toption device '/dev/cdc-wdm0'\n");
}

// The command polls the status once: the modem hears exactly what get_status makes it hear.
TEST(MetricsCommand, Ec25OneStatusPollAndPromtool) {
  Ec25Sandbox s;
  add_qmi_interface(s.box);
  RunResult status = s.box.run({"tarn_modem_rpc", "call", "get_status"}, "{}");
  ASSERT_EQ(status.status, 0) << status.err;
  std::vector<std::string> by_status = s.sim.received_commands();
  // Clearing the log after the copy leaves only the commands of the metrics run for the comparison
  // below. That comparison is of whole vectors, so an extra, missing or reordered command fails
  // it.
  s.sim.clear_received();

  RunResult r = s.box.run({"tarn_modem", "metrics"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.sim.received_commands(), by_status);
  // No identity is cached yet, so the model is the plain EC25 of the model table and the IMEI is
  // empty. 20971520 bytes are 20 MiB.
  for (const char* line :
       {"tarn_modem_receive_bytes_total{bus=\"1-1.2\",model=\"EC25\",imei=\"\",iccid=\""
        "89490200001234567890\",network_type=\"LTE\"} 20971520\n",
        "tarn_modem_info{bus=\"1-1.2\",model=\"EC25\",imei=\"\",iccid=\"89490200001234567890\","
        "network_type=\"LTE\",operator=\"Telekom.de\"} 1\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  RunResult check = promtool_check(s.box, r.out);
  EXPECT_EQ(check.status, 0) << check.out << check.err;

  // Once get_info has cached the identity, model and IMEI come from the cache.
  s.box.run({"tarn_modem_rpc", "call", "get_info"}, "{}");
  r = s.box.run({"tarn_modem", "metrics"});
  EXPECT_NE(r.out.find("model=\"EC25EFAR06A06M4G\",imei=\"866758041234567\""), std::string::npos)
      << r.out;
}

// The kernel interface's counters, read in a private network namespace. The simulator runs as
// a process of its own, since the namespace child is forked (a fork beside another thread
// holding a lock can hang).
TEST(MetricsCommand, InterfaceCounters) {
  Sandbox box(tarn_test::with_modems({"ec25"}));
  tarn_test::BackgroundProcess sim;
  ASSERT_TRUE(sim.start({"tarn-modem-sim", "--root", box.root(), "--modem", "ec25", "--link",
                         "/dev/ttyUSB2"}));
  add_qmi_interface(box);
  // The child returns a single string: the first line is "rx tx" and the metrics text follows. The
  // counters are read just before the metrics, and the test needs them to stay the same between
  // the two reads.
  tarn_test::NetnsResult r = tarn_test::run_in_netns([] {
    std::string counters, rx, tx;
    read_file_oneline("/sys/class/net/wwan0/statistics/rx_bytes", rx, 32);
    read_file_oneline("/sys/class/net/wwan0/statistics/tx_bytes", tx, 32);
    return rx + " " + tx + "\n" + modem_metrics_text().value_or("<none>");
  });
  if (!r.ran) GTEST_SKIP() << r.skip_reason;
  std::string rx = r.output.substr(0, r.output.find(' '));
  // For "5000 600" the space is at 4 and the newline at 8, so tx starts at 5 and is 8 - 4 - 1 = 3
  // characters long.
  std::string tx = r.output.substr(rx.size() + 1, r.output.find('\n') - rx.size() - 1);
  const std::string labels =
      "{bus=\"1-1.2\",model=\"EC25\",imei=\"\",iccid=\"89490200001234567890\",network_type=\"LTE\"}"
      " ";
  // The newline after the value makes the match exact; without it 500 would also be found in 5000.
  EXPECT_NE(r.output.find("tarn_modem_interface_receive_bytes_total" + labels + rx + "\n"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("tarn_modem_interface_transmit_bytes_total" + labels + tx + "\n"),
            std::string::npos)
      << r.output;
}

// A router without modems: only the all-modem family.
TEST(MetricsCommand, NoModem) {
  Sandbox box;
  RunResult r = box.run({"tarn_modem", "metrics"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "# HELP tarn_modem_new_sms Unread SMS messages on all modems.\n"
            "# TYPE tarn_modem_new_sms gauge\ntarn_modem_new_sms 0\n");
}

// The collector under Lua 5.1, once with 23.05's output() and once with 24.10's out, and the
// exporter's metric() as a stand-in that must not be called. io.popen maps the router path of
// the program to the built one (through the emulator in a cross build), as the router's file
// system would.
TEST(MetricsCollector, PassesTheCommandsLinesThroughUnderLua51) {
  Ec25Sandbox s;
  add_qmi_interface(s.box);
  RunResult direct = s.box.run({"tarn_modem", "metrics"});
  ASSERT_EQ(direct.status, 0);
  const std::string harness = std::string(R"lua(
local program, collector, flavour = ...
local real_popen = io.popen
io.popen = function(command, mode)
  return real_popen((command:gsub("^/usr/bin/tarn_modem", program)), mode)
end
function metric() error("metric() would write a second TYPE line") end
if flavour == "out" then
  out = io.stdout
else
  function output(line) io.stdout:write(line, "\n") end
end
local c = dofile(collector)
c.scrape()
)lua");
  s.box.write("/tmp/harness.lua", harness);
  for (const char* flavour : {"output", "out"}) {
    SCOPED_TRACE(flavour);
    // The three arguments after the script arrive in the harness as its "..." values: program,
    // collector and flavour, in that order.
    RunResult r = s.box.run(
        {"lua5.1", s.box.path("/tmp/harness.lua"),
         tarn_test::program_shell_command("tarn_modem"),
         std::string(TARN_SOURCE_DIR) + "/openwrt/tarn-modem/files/tarn_modem.collector.lua",
         flavour});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, direct.out);
  }
}

}  // namespace
