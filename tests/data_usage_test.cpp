// Data usage per SIM: the calendar of billing periods, counter deltas, the accounting of
// samples, the store's files and the RPC handlers, against a sandbox root.
#include "usage/data_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modem/common/documents.h"
#include "modem/modem_table.h"
#include "platform/json.h"
#include "rpc/rpc.h"
#include "support/sandbox.h"
#include "usage/handlers.h"
#include "usage/usage_store.h"

namespace {

using tarn_test::Sandbox;

// Traffic accounting is followed from raw interface counters up to the RPC answers. Two successive
// readings of a link become a delta, the delta is booked to a SIM under a day and a billing
// period, and plan limits are judged on the period's sum. The early tests work on in-memory data
// with fixed dates; the later ones go through UsageStore files and the handlers in a sandbox.
// There, each store is closed before the next open or handler call, so what is read back comes
// from the files.
const std::string kIccid = "89490200001234567890";
const std::string kOther = "8944110012345678901F";

// Dates are plain day numbers counted from 1970-01-01, so "yesterday" is today - 1 even across a
// month or year end.
int32_t day_of(int y, int m, int d) { return days_from_civil(y, m, d); }

TEST(BillingCalendar, PeriodsByBillingDay) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(format_day(days_from_civil(2024, 2, 29)), "2024-02-29");
  EXPECT_EQ(format_day(days_from_civil(2026, 12, 31) + 1), "2027-01-01");
  const struct {
    const char* date_label;
    int32_t day;
    // set_data_plan refuses 29, so the chosen day exists in every month, February included, and no
    // period needs a shortened start.
    int billing_day;
    const char* start;
    const char* next;
  } cases[] = {
      {"on the billing day", day_of(2026, 3, 15), 15, "2026-03-15", "2026-04-15"},
      {"the day before it", day_of(2026, 3, 14), 15, "2026-02-15", "2026-03-15"},
      {"January, day before", day_of(2027, 1, 27), 28, "2026-12-28", "2027-01-28"},
      {"first of the month", day_of(2026, 12, 31), 1, "2026-12-01", "2027-01-01"},
      {"28th across February", day_of(2028, 2, 29), 28, "2028-02-28", "2028-03-28"},
  };
  for (const auto& c : cases) {
    // A period starts on the latest billing day that is not after the given day. For 2027-01-27
    // with billing day 28 that is 2026-12-28, in the year before.
    int32_t start = period_start(c.day, c.billing_day);
    EXPECT_EQ(format_day(start), c.start) << c.date_label;
    // The next start is the first day outside the period. It is computed from the start just
    // found, so an error there shows up in both checks.
    EXPECT_EQ(format_day(next_period_start(start, c.billing_day)), c.next) << c.date_label;
  }
}

TEST(CounterDelta, GrowResetAndWrap) {
  const struct {
    const char* label;
    uint64_t prev, now;
    // False means the interface was re-created and its counters began at zero, so the whole new
    // reading is traffic: 1200, whatever the previous value was.
    bool same;
    uint64_t delta;
  } cases[] = {
      {"grows", 1000, 1500, true, 500},
      {"unchanged", 1000, 1000, true, 0},
      {"interface re-created", 5000000, 1200, false, 1200},
      {"32-bit counter wrapped", 4294967000u, 704, true, 1000},
      {"64-bit counter wrapped", UINT64_MAX - 99, 100, true, 200},
      {"grows across 2^32 on a 64-bit counter", 4294967000u, 4294968000u, true, 1000},
  };
  // A smaller reading on the same interface is a wrap, and the previous value tells the width.
  // From 4294967000 there are 296 steps to 2^32, plus 704 gives 1000. From UINT64_MAX - 99 there
  // are 100 steps to 2^64, plus 100 gives 200.
  for (const auto& c : cases) EXPECT_EQ(counter_delta(c.prev, c.now, c.same), c.delta) << c.label;
}

// Takes received bytes before sent bytes, the reverse of the up/down order that totals prints and
// Traffic is filled in.
LinkSample sample(const std::string& iccid, uint64_t ifindex, uint64_t rx, uint64_t tx) {
  return {iccid, ifindex, rx, tx};
}

std::string totals(const SimUsage* sim, int32_t day, int billing_day) {
  // A SIM without a record gives a readable mismatch here instead of a null dereference.
  if (!sim) return "none";
  Traffic d = usage_of_day(*sim, day), p = usage_of_period(*sim, day, billing_day);
  return "day " + std::to_string(d.up) + "/" + std::to_string(d.down) + " period " +
         std::to_string(p.up) + "/" + std::to_string(p.down);
}

TEST(UsageSamples, GrowResetWrapAndSimSwitch) {
  UsageDb db;
  const int32_t today = day_of(2026, 12, 21);
  // The first reading of a link is only a baseline. Its 1000 and 100 bytes are not booked, since
  // nobody knows when or for which SIM they were counted.
  EXPECT_EQ(record_sample(db, "1-1.2", sample(kIccid, 7, 1000, 100), today, 1), nullptr);
  record_sample(db, "1-1.2", sample(kIccid, 7, 3000, 600), today, 1);  // +2000 down, +500 up
  EXPECT_EQ(totals(find_sim_usage(db, kIccid), today, 1), "day 500/2000 period 500/2000");
  // USB re-plug: a new interface starts from zero.
  record_sample(db, "1-1.2", sample(kIccid, 9, 400, 40), today, 1);
  // The new ifindex makes the full 400 down and 40 up count, on top of 2000 and 500.
  EXPECT_EQ(totals(find_sim_usage(db, kIccid), today, 1), "day 540/2400 period 540/2400");
  // A 32-bit counter wraps on the same interface.
  record_sample(db, "1-1.2", sample(kIccid, 9, 4294967000u, 40), today, 1);
  record_sample(db, "1-1.2", sample(kIccid, 9, 704, 40), today, 1);
  EXPECT_EQ(totals(find_sim_usage(db, kIccid), today, 1),
            "day 540/4294970000 period 540/4294970000");  // 2400 + 4294966600 + 1000

  // SIM switch mid-period: the interval before the switch belongs to the old SIM, the next
  // ones to the new SIM, and the old SIM keeps its figures.
  UsageDb sw;
  record_sample(sw, "1-1.2", sample(kIccid, 7, 0, 0), today, 1);
  record_sample(sw, "1-1.2", sample(kIccid, 7, 100, 10), today, 1);
  // The reading that first shows the new SIM closes an interval begun under the old one. Its 50
  // down and 10 up therefore go to kIccid, giving 20/150, and the new SIM starts from this
  // reading.
  record_sample(sw, "1-1.2", sample(kOther, 7, 150, 20), today, 1);
  record_sample(sw, "1-1.2", sample(kOther, 7, 450, 25), today, 1);
  EXPECT_EQ(totals(find_sim_usage(sw, kIccid), today, 1), "day 20/150 period 20/150");
  // 450 - 150 down and 25 - 20 up, with nothing taken over from before the switch.
  EXPECT_EQ(totals(find_sim_usage(sw, kOther), today, 1), "day 5/300 period 5/300");
  // Two modems count apart, even with one SIM's figures.
  record_sample(sw, "2-1", sample(kIccid, 3, 5000, 5000), today, 1);
  // The last reading is kept per bus, so 2-1 needed its own baseline. Only the growth of 1 each
  // way is added to the SIM's shared total: 20/150 becomes 21/151.
  record_sample(sw, "2-1", sample(kIccid, 3, 5001, 5001), today, 1);
  EXPECT_EQ(totals(find_sim_usage(sw, kIccid), today, 1), "day 21/151 period 21/151");
}

TEST(UsageSamples, PeriodBoundaryOnTheBillingDayAndKeptWindows) {
  UsageDb db;
  const int billing_day = 15;
  record_sample(db, "1-1.2", sample(kIccid, 1, 0, 0), day_of(2026, 3, 14), billing_day);
  record_sample(db, "1-1.2", sample(kIccid, 1, 1000, 100), day_of(2026, 3, 14), billing_day);
  // An interval across the boundary is not split: all 500 down and 50 up are booked on the day of
  // the later reading, which is the first day of the new period.
  record_sample(db, "1-1.2", sample(kIccid, 1, 1500, 150), day_of(2026, 3, 15), billing_day);
  const SimUsage* sim = find_sim_usage(db, kIccid);
  EXPECT_EQ(totals(sim, day_of(2026, 3, 14), billing_day), "day 100/1000 period 100/1000");
  EXPECT_EQ(totals(sim, day_of(2026, 3, 15), billing_day), "day 50/500 period 50/500");
  // Two entries must exist before the first is indexed. Periods are stored oldest first.
  ASSERT_EQ(sim->periods.size(), 2u);
  EXPECT_EQ(format_day(sim->periods[0].start), "2026-02-15");
  EXPECT_EQ(sim->periods[0].traffic.down, 1000u);

  // A year of daily traffic keeps 31 days and 13 periods (the current one and 12 before).
  SimUsage year;
  // Books traffic directly, without links or counters, so every day of the year gets exactly 1 up
  // and 2 down.
  for (int32_t d = day_of(2026, 1, 1); d <= day_of(2026, 12, 31); ++d)
    add_traffic(year, d, 1, {1, 2});
  ASSERT_EQ(year.days.size(), kKeptDays);
  EXPECT_EQ(format_day(year.days.front().day), "2026-12-01");
  // One period per month of 2026, still one short of the limit, so nothing has been dropped yet.
  EXPECT_EQ(year.periods.size(), 12u);
  add_traffic(year, day_of(2027, 1, 1), 1, {1, 2});
  // January 2027 is the 13th period, and January 2026 is still inside the window.
  EXPECT_EQ(year.periods.size(), kKeptPeriods);
  EXPECT_EQ(format_day(year.periods.front().start), "2026-01-01");
  // A month without traffic still counts as one of the 12.
  add_traffic(year, day_of(2027, 3, 1), 1, {1, 2});
  // The window now runs from March 2026 to March 2027. February 2027 has no entry but uses up its
  // place, leaving ten months of 2026 plus January and March 2027.
  EXPECT_EQ(year.periods.size(), 12u);
  EXPECT_EQ(format_day(year.periods.front().start), "2026-03-01");
  // The days before a gap fall out of the window by date, not by count.
  EXPECT_EQ(year.days.size(), 1u);
}

TEST(UsagePlan, WarnLimitAndResetScopes) {
  const int32_t today = day_of(2026, 12, 21);
  DataPlan plan;
  plan.limit_mib = 100;
  plan.warn_percent = 80;
  SimUsage sim;
  // 79 MiB is just under the 80 MiB at which 80 percent of a 100 MiB limit is reached.
  add_traffic(sim, today - 1, 1, {0, 79ull << 20});
  EXPECT_FALSE(plan_state(sim, plan, today).warn);
  // One MiB of upload brings the sum to exactly 80 MiB. Both directions count towards the plan,
  // and reaching the threshold is enough to warn.
  add_traffic(sim, today, 1, {1ull << 20, 0});
  EXPECT_TRUE(plan_state(sim, plan, today).warn);
  EXPECT_FALSE(plan_state(sim, plan, today).limit);
  // 79 + 1 + 20 is exactly 100 MiB, so the limit too is reached at equality.
  add_traffic(sim, today, 1, {20ull << 20, 0});
  EXPECT_TRUE(plan_state(sim, plan, today).limit);
  // These fields hold the start day of the period in which a warning or limit was last dealt with,
  // and -1 stands for none.
  sim.warned_period = sim.limited_period = period_start(today, 1);

  // Clears the day's figure only. Days and periods are separate sums, so the plan is still over
  // its limit and the limit mark has to stay.
  reset_usage(sim, ResetScope::Today, today, 1);
  EXPECT_EQ(totals(&sim, today, 1), "day 0/0 period 22020096/82837504");  // 21 and 79 MiB
  EXPECT_TRUE(plan_state(sim, plan, today).limit);
  EXPECT_NE(sim.limited_period, -1);
  // Zeroing the period takes usage back under the limit, so the mark must go as well; otherwise
  // reaching the limit again in this period would look already handled.
  reset_usage(sim, ResetScope::Period, today, 1);
  EXPECT_EQ(totals(&sim, today, 1), "day 0/0 period 0/0");
  EXPECT_FALSE(plan_state(sim, plan, today).limit);
  EXPECT_EQ(sim.limited_period, -1);
  EXPECT_EQ(usage_of_day(sim, today - 1).down, 79ull << 20);  // the history stays
  reset_usage(sim, ResetScope::All, today, 1);
  EXPECT_TRUE(sim.days.empty());
  EXPECT_FALSE(plan_state(sim, DataPlan{}, today).warn);  // no limit, no warning
}

// Saving writes the runtime file and flushing also writes flash. The test follows the same data
// through both and then loses the runtime copy.
TEST(UsageStoreFiles, RoundTripAndFlashFallback) {
  Sandbox box;
  {
    auto store = UsageStore::open();
    ASSERT_TRUE(store);
    record_sample(store->db(), "1-1.2", sample(kIccid, 7, 0, 0), 20000, 1);
    // 8589934592 is 2^33, so the figure survives the file only if counters are stored and parsed
    // as more than 32 bits.
    record_sample(store->db(), "1-1.2", sample(kIccid, 7, 8589934592ull, 5), 20000, 1);
    ASSERT_TRUE(store->save());
  }
  EXPECT_TRUE(box.exists(kUsageRuntimeFile));
  // An ordinary save must not touch flash; only flush does that.
  EXPECT_FALSE(box.exists(kUsageFlashFile));
  {
    auto store = UsageStore::open();
    ASSERT_TRUE(store);
    EXPECT_EQ(totals(find_sim_usage(store->db(), kIccid), 20000, 1),
              "day 5/8589934592 period 5/8589934592");
    // The caller supplies the time, which ends up as flushed_at in both files, so they can be
    // compared byte for byte.
    ASSERT_TRUE(store->flush(1700000000));
  }
  EXPECT_EQ(box.read(kUsageFlashFile), box.read(kUsageRuntimeFile));
  auto flashed = usage_db_from_json(box.read(kUsageFlashFile));
  ASSERT_TRUE(flashed);
  EXPECT_EQ(flashed->flushed_at, 1700000000);
  // Parsing and writing again must reproduce the file exactly, which catches a field that is read
  // but not written, or the reverse.
  EXPECT_EQ(usage_db_to_json(*flashed), box.read(kUsageFlashFile));

  // After a reboot /var/run is empty: the flash copy answers.
  box.remove("/var/run/tarn_modem");
  auto store = UsageStore::open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->db().links.size(), 1u);
  // The last reading has to survive along with the totals, because the next sample needs it to
  // form a delta.
  EXPECT_EQ(store->db().links[0].last.rx, 8589934592ull);
  // Not a usage file: neither read nor overwritten until the next save.
  EXPECT_FALSE(
      usage_db_from_json("{\"version\": 2, \"flushed_at\": 0, \"sims\": [], \"links\": []}"));
  // Truncated JSON gives no database at all rather than a partly filled one.
  EXPECT_FALSE(usage_db_from_json("{\"version\": 1"));
}

// Runs a handler on JSON text and returns its answer as text. Handlers return 0 even when they
// refuse a request, and the refusal is carried by err_code and err_msg in the answer.
std::string call(int (*handler)(json_t*, json_t*), const std::string& args) {
  JsonPtr in(json_loads(args.c_str(), 0, nullptr));
  JsonPtr out(json_object());
  EXPECT_EQ(handler(in.get(), out.get()), 0);
  // Sorted keys make the text independent of the order in which a handler adds them, so answers
  // can be compared as strings.
  JsonText text(json_dumps(out.get(), JSON_SORT_KEYS));
  // The return value copies the text into a string before JsonText releases the buffer.
  return text.get();
}

TEST(DataPlanRpc, SetValidatesAndWritesTheSection) {
  Sandbox box;
  // Each row breaks one rule and names the field at fault. A billing day given as the string "5"
  // is refused and not converted, and 0 is below the range of warn_percent.
  const struct {
    const char* args;
    const char* result;
  } refused[] = {
      {"{}", "{\"err_code\": -1, \"err_msg\": \"invalid iccid\"}"},
      {"{\"iccid\": \"8949../x\"}", "{\"err_code\": -1, \"err_msg\": \"invalid iccid\"}"},
      {"{\"iccid\": \"89490200001234567890\", \"billing_day\": 29}",
       "{\"err_code\": -1, \"err_msg\": \"invalid billing_day\"}"},
      {"{\"iccid\": \"89490200001234567890\", \"billing_day\": \"5\"}",
       "{\"err_code\": -1, \"err_msg\": \"invalid billing_day\"}"},
      {"{\"iccid\": \"89490200001234567890\", \"limit\": -1}",
       "{\"err_code\": -1, \"err_msg\": \"invalid limit\"}"},
      {"{\"iccid\": \"89490200001234567890\", \"warn_percent\": 0}",
       "{\"err_code\": -1, \"err_msg\": \"invalid warn_percent\"}"},
      {"{\"iccid\": \"89490200001234567890\", \"action\": \"reboot\"}",
       "{\"err_code\": -1, \"err_msg\": \"invalid action\"}"},
  };
  for (const auto& c : refused) EXPECT_EQ(call(set_data_plan, c.args), c.result) << c.args;
  // None of the refused calls may have left a plan section behind, not even a partial one.
  EXPECT_EQ(box.read("/etc/config/tarnmodem").find("plan"), std::string::npos);

  EXPECT_EQ(call(set_data_plan, "{\"iccid\": \"" + kIccid +
                                    "\", \"billing_day\": 15, \"limit\": 10240, \"action\": "
                                    "\"disconnect\"}"),
            "{}");
  // A later call changes only what it names.
  EXPECT_EQ(call(set_data_plan, "{\"iccid\": \"" + kIccid + "\", \"warn_percent\": 90}"), "{}");
  std::string config = box.read("/etc/config/tarnmodem");
  // Options keep a fixed order: warn_percent came with the second call but stands between limit
  // and action from the first.
  EXPECT_NE(config.find("config plan '" + kIccid +
                        "'\n\toption billing_day '15'\n\toption limit "
                        "'10240'\n\toption warn_percent '90'\n\toption action 'disconnect'\n"),
            std::string::npos)
      << config;
  DataPlan plan = read_data_plan(kIccid);
  EXPECT_EQ(plan.billing_day, 15);
  EXPECT_EQ(plan.limit_mib, 10240u);
  EXPECT_EQ(plan.warn_percent, 90);
  EXPECT_EQ(plan.action, PlanAction::Disconnect);
}

TEST(DataUsageRpc, GetAndReset) {
  Sandbox box;
  // The handlers take no date, so the sample traffic has to be placed relative to the real current
  // day.
  const int32_t today = local_today();
  {
    auto store = UsageStore::open();
    ASSERT_TRUE(store);
    // sim_usage creates the SIM's entry when there is none, while find_sim_usage only looks one
    // up.
    add_traffic(sim_usage(store->db(), kIccid), today - 40, 1, {1, 2});
    add_traffic(sim_usage(store->db(), kIccid), today - 1, 1, {10, 20});
    add_traffic(sim_usage(store->db(), kIccid), today, 1, {100, 200});
    ASSERT_TRUE(store->save());
  }
  // This SIM has a plan but no traffic, and it must still be listed, after the SIM with usage.
  call(set_data_plan, "{\"iccid\": \"" + kOther + "\", \"limit\": 1}");

  JsonPtr in(json_object()), out(json_object());
  get_data_usage(in.get(), out.get());
  json_t* sims = json_object_get(out.get(), "sims");
  ASSERT_EQ(json_array_size(sims), 2u);
  json_t* first = json_array_get(sims, 0);
  EXPECT_EQ(json_string_value(json_object_get(first, "iccid")), kIccid);
  // Jansson's getters accept null, so a missing key reads as 0 here instead of crashing.
  auto number = [](json_t* obj, const char* a, const char* b) {
    return json_integer_value(json_object_get(json_object_get(obj, a), b));
  };
  EXPECT_EQ(number(first, "today", "down"), 200);
  EXPECT_EQ(json_string_value(json_object_get(json_object_get(first, "today"), "date")),
            format_day(today));
  int32_t start = period_start(today, 1);
  // Yesterday belongs to the period only if the period began before today. On the first of a month
  // the sum is 100, on other days 100 + 10.
  EXPECT_EQ(number(first, "period", "up"), today - 1 >= start ? 110 : 100);
  EXPECT_EQ(json_string_value(json_object_get(json_object_get(first, "period"), "start")),
            format_day(start));
  EXPECT_EQ(json_array_size(json_object_get(first, "days")), 2u);  // 40 days ago is gone
  json_t* second = json_array_get(sims, 1);
  EXPECT_EQ(json_string_value(json_object_get(second, "iccid")), kOther);
  EXPECT_EQ(number(second, "plan", "limit"), 1);
  EXPECT_EQ(number(second, "today", "up"), 0);

  EXPECT_EQ(call(get_data_usage, "{\"iccid\": \"x\"}"),
            "{\"err_code\": -1, \"err_msg\": \"invalid iccid\"}");
  EXPECT_EQ(call(reset_data_usage, "{\"iccid\": \"" + kIccid + "\", \"scope\": \"week\"}"),
            "{\"err_code\": -1, \"err_msg\": \"invalid scope\"}");
  // Only today's figures go. The checks below find 0 for today and 10 + 20 for yesterday in the
  // flash copy.
  EXPECT_EQ(call(reset_data_usage, "{\"iccid\": \"" + kIccid + "\", \"scope\": \"today\"}"), "{}");
  // The reset went to flash at once.
  auto flashed = usage_db_from_json(box.read(kUsageFlashFile));
  ASSERT_TRUE(flashed);
  EXPECT_EQ(usage_of_day(*find_sim_usage(*flashed, kIccid), today).total(), 0u);
  EXPECT_EQ(usage_of_day(*find_sim_usage(*flashed, kIccid), today - 1).total(), 30u);
  EXPECT_EQ(call(reset_data_usage, "{\"iccid\": \"" + kIccid + "\", \"scope\": \"all\"}"), "{}");
  std::string one = call(get_data_usage, "{\"iccid\": \"" + kIccid + "\"}");
  // The entry can still be queried after a full reset, with an empty list of days. The match
  // includes the comma that follows, as more keys come after "days" in sorted order.
  EXPECT_NE(one.find("\"days\": [], "), std::string::npos) << one;
}

// The status document shows a planned SIM's state; SIMs without a plan get no key.
TEST(DataUsageRpc, PlanStateInTheStatusDocument) {
  tarn_test::Ec25Sandbox s;
  {
    auto store = UsageStore::open();
    ASSERT_TRUE(store);
    // 1048576 up plus 524288 down is 1572864 bytes, or 1.5 MiB, which lies between the two limits
    // tried below.
    add_traffic(sim_usage(store->db(), kIccid), local_today(), 1, {1 << 20, 1 << 19});
    ASSERT_TRUE(store->save());
  }
  // Builds the status document anew on each call, so a changed plan shows without reopening
  // anything.
  auto simcard_plan = [] {
    JsonPtr doc(json_object());
    get_modem_status("1-1.2", modem_EC25, doc.get());
    JsonText text(json_dumps(json_object_get(json_object_get(doc.get(), "simcard"), "data_plan"),
                             JSON_SORT_KEYS | JSON_ENCODE_ANY));
    // Without a data_plan key the lookup gives null, the dump gives null too, and the result is
    // "none".
    return text ? std::string(text.get()) : "none";
  };
  EXPECT_EQ(simcard_plan(), "none");
  call(set_data_plan, "{\"iccid\": \"" + kIccid + "\", \"limit\": 1}");
  EXPECT_EQ(simcard_plan(),
            "{\"limit\": 1, \"limit_reached\": true, \"used\": 1572864, \"warn\": true}");
  // Raising the limit clears both flags with the usage unchanged: 1.5 of 2 MiB is 75 percent,
  // below the default warning level.
  call(set_data_plan, "{\"iccid\": \"" + kIccid + "\", \"limit\": 2}");
  EXPECT_EQ(simcard_plan(),
            "{\"limit\": 2, \"limit_reached\": false, \"used\": 1572864, \"warn\": false}");
}

}  // namespace
