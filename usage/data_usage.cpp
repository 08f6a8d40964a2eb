/*
 * Turns interface byte counters into traffic totals per day and per billing period of a SIM, and
 * compares the period with a plan's limit. sample_delta gives the traffic between two samples,
 * add_traffic books it in both lists of a SimUsage, and plan_state reads the period total back.
 * Days are numbered from 1970-01-01, so date comparisons are plain integer ones. Both lists stay
 * sorted with the newest entry last, which adding, trimming and lookup rely on. Nothing here
 * locks, so callers sharing a SimUsage must do it.
 */
#include "usage/data_usage.h"

#include <cstdio>

namespace {

constexpr uint64_t kCounter32 = uint64_t{1} << 32;

// The words of the plan actions and the reset scopes.
template <typename Value>
struct Named {
  Value value;
  const char* name;
};
constexpr Named<PlanAction> kPlanActions[] = {
    {PlanAction::None, "none"},
    {PlanAction::Disconnect, "disconnect"},
    {PlanAction::SwitchSim, "switch_sim"},
};
constexpr Named<ResetScope> kResetScopes[] = {
    {ResetScope::Today, "today"},
    {ResetScope::Period, "period"},
    {ResetScope::All, "all"},
};

void add_to(Traffic& sum, Traffic traffic) {
  sum.up += traffic.up;
  sum.down += traffic.down;
}

// A clock set back lands in the latest entry rather than re-opening an old day or period.
DayUsage& day_entry(SimUsage& sim, int32_t day) {
  if (sim.days.empty() || sim.days.back().day < day) sim.days.push_back({day, {}});
  int32_t latest = sim.days.back().day;
  // With n kept days, the entry n days before the latest goes and the one n - 1 days before stays.
  // The latest entry itself survives, so front() stays valid.
  while (sim.days.front().day + static_cast<int32_t>(kKeptDays) <= latest)
    sim.days.erase(sim.days.begin());
  return sim.days.back();
}

// After a change of the billing day the latest period runs on until the new day's period
// starts after it.
PeriodUsage& period_entry(SimUsage& sim, int32_t day, int billing_day) {
  // If the billing day moves from 15 to 20 on 18 May, the computed start is 20 April, older than
  // the open entry of 15 May, so traffic stays there until 20 May.
  int32_t start = period_start(day, billing_day);
  if (sim.periods.empty() || sim.periods.back().start < start) sim.periods.push_back({start, {}});
  // The current period and the 12 before it by date: a period without traffic has no entry.
  int32_t oldest = sim.periods.back().start;
  // The day before a period's start lies in the previous period: from 15 May, 14 May leads to 15
  // April.
  for (size_t i = 1; i < kKeptPeriods; ++i) oldest = period_start(oldest - 1, billing_day);
  while (sim.periods.front().start < oldest) sim.periods.erase(sim.periods.begin());
  return sim.periods.back();
}

}  // namespace

int32_t days_from_civil(int year, int month, int day) {
  // H. Hinnant's days_from_civil, proleptic Gregorian.
  year -= month <= 2;
  // Years are counted from March, which puts the leap day last. The adjustment makes the division
  // round down for negative years too.
  const int era = (year >= 0 ? year : year - 399) / 400;
  const int yoe = year - era * 400;
  // Days since 1 March; for 1 January 1970 this is 306, and the final subtraction brings that date
  // to 0.
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil. The month is found counting from March, so January and February get
// one added to the year at the end.
CivilDate civil_from_days(int32_t days) {
  days += 719468;
  const int era = (days >= 0 ? days : days - 146096) / 146097;
  const int doe = days - era * 146097;
  const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int mp = (5 * doy + 2) / 153;
  const int day = doy - (153 * mp + 2) / 5 + 1;
  const int month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (month <= 2), month, day};
}

std::string format_day(int32_t days) {
  CivilDate d = civil_from_days(days);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
  return text;
}

// The billing day must exist in every month, so 1 to 28. With 15, 10 January 2024 belongs to the
// period from 15 December 2023.
int32_t period_start(int32_t day, int billing_day) {
  CivilDate d = civil_from_days(day);
  if (d.day >= billing_day) return days_from_civil(d.year, d.month, billing_day);
  return d.month == 1 ? days_from_civil(d.year - 1, 12, billing_day)
                      : days_from_civil(d.year, d.month - 1, billing_day);
}

int32_t next_period_start(int32_t start, int billing_day) {
  CivilDate d = civil_from_days(start);
  return d.month == 12 ? days_from_civil(d.year + 1, 1, billing_day)
                       : days_from_civil(d.year, d.month + 1, billing_day);
}

std::optional<PlanAction> parse_plan_action(std::string_view text) {
  for (const Named<PlanAction>& a : kPlanActions)
    if (text == a.name) return a.value;
  return std::nullopt;
}

const char* plan_action_name(PlanAction action) {
  for (const Named<PlanAction>& a : kPlanActions)
    if (a.value == action) return a.name;
  return "none";
}

// Checks length and characters only, not the check digit. A filler "F" is accepted in the last
// place alone.
bool iccid_is_valid(std::string_view iccid) {
  if (iccid.size() < 18 || iccid.size() > 22) return false;
  for (size_t i = 0; i < iccid.size(); ++i) {
    char c = iccid[i];
    bool filler = i + 1 == iccid.size() && (c == 'F' || c == 'f');
    if (!(c >= '0' && c <= '9') && !filler) return false;
  }
  return true;
}

uint64_t counter_delta(uint64_t prev, uint64_t now, bool same_interface) {
  if (now >= prev) return now - prev;
  // A lower counter on another interface has started again from zero, so all of it is new traffic.
  if (!same_interface) return now;
  // A previous value below 2^32 is taken as a 32-bit counter that wrapped: from 4294967000 to 200
  // is 296 + 200 = 496 bytes.
  if (prev < kCounter32) return kCounter32 - prev + now;
  return now - prev;  // 64-bit wrap: unsigned arithmetic gives 2^64 - prev + now
}

Traffic sample_delta(const LinkSample& prev, const LinkSample& now) {
  // Index 0 stands for no known interface and matches nothing, not even another 0.
  bool same = prev.ifindex != 0 && prev.ifindex == now.ifindex;
  return {counter_delta(prev.tx, now.tx, same), counter_delta(prev.rx, now.rx, same)};
}

// Opens the current day and period without traffic, so old entries are also trimmed while the link
// is idle.
void roll_to(SimUsage& sim, int32_t day, int billing_day) {
  day_entry(sim, day);
  period_entry(sim, day, billing_day);
}

void add_traffic(SimUsage& sim, int32_t day, int billing_day, Traffic traffic) {
  add_to(day_entry(sim, day).traffic, traffic);
  add_to(period_entry(sim, day, billing_day).traffic, traffic);
}

Traffic usage_of_day(const SimUsage& sim, int32_t day) {
  for (const DayUsage& d : sim.days)
    if (d.day == day) return d.traffic;
  return {};
}

Traffic usage_of_period(const SimUsage& sim, int32_t day, int billing_day) {
  int32_t start = period_start(day, billing_day);
  for (auto p = sim.periods.rbegin(); p != sim.periods.rend(); ++p) {
    if (p->start > day) continue;
    // The newest entry not after the day counts if it starts at or after the computed start, which
    // covers a changed billing day. With billing day 15, on 20 June an entry of 15 May is too old,
    // and the result is zero.
    return p->start >= start ? p->traffic : Traffic{};  // none: that period had no traffic
  }
  return {};
}

std::optional<ResetScope> parse_reset_scope(std::string_view text) {
  for (const Named<ResetScope>& s : kResetScopes)
    if (text == s.name) return s.value;
  return std::nullopt;
}

void reset_usage(SimUsage& sim, ResetScope scope, int32_t day, int billing_day) {
  switch (scope) {
    case ResetScope::All:
      sim.days.clear();
      sim.periods.clear();
      break;
    // Falls through because today's traffic is part of the period; earlier days keep their
    // figures.
    case ResetScope::Period: period_entry(sim, day, billing_day).traffic = {}; [[fallthrough]];
    case ResetScope::Today: day_entry(sim, day).traffic = {}; break;
  }
  // Clears the marks for the warning and the limit, as the total they were set for is gone. A
  // reset of today leaves the period total, so they stand.
  if (scope != ResetScope::Today) sim.warned_period = sim.limited_period = -1;
}

PlanState plan_state(const SimUsage& sim, const DataPlan& plan, int32_t day) {
  PlanState state;
  // A limit of 0 means no limit, so usage is not looked up.
  if (plan.limit_mib == 0) return state;
  uint64_t used = usage_of_period(sim, day, plan.billing_day).total();
  uint64_t limit = plan.limit_mib * 1024 * 1024;
  state.limit = used >= limit;
  // Dividing first rounds the threshold slightly down: 80 percent of 1 MiB is 10485 * 80 = 838800
  // bytes. Reaching a threshold exactly already counts.
  state.warn = used >= limit / 100 * static_cast<uint64_t>(plan.warn_percent);
  return state;
}
