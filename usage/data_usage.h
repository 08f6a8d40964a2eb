#pragma once
// Data usage per SIM: the accounting core (pure: samples and dates in, totals out) and its
// plan. A SIM is known by its ICCID, so a swapped or switched SIM keeps its own figures.
//
// Traffic is counted from the modem interface's kernel counters: each sample's delta to the
// previous one of the same link is added to the SIM that was active at the previous sample.
// A counter that went down either wrapped (same interface: at 2^32 when it was a 32-bit value,
// as 32-bit kernels keep some drivers' counters, else at 2^64) or restarted with a re-created
// interface (another ifindex), where the new value is the delta.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Days since 1970-01-01 of a civil date, and back.
int32_t days_from_civil(int year, int month, int day);
struct CivilDate {
  int year, month, day;
};
CivilDate civil_from_days(int32_t days);
// "YYYY-MM-DD".
std::string format_day(int32_t days);

// The first day of the billing period holding `day` for a billing day of 1-28.
int32_t period_start(int32_t day, int billing_day);
// The first day of the next period.
int32_t next_period_start(int32_t start, int billing_day);

struct Traffic {
  uint64_t up = 0;    // sent (the interface's tx)
  uint64_t down = 0;  // received (rx)
  uint64_t total() const { return up + down; }
};

struct DayUsage {
  int32_t day;
  Traffic traffic;
};
struct PeriodUsage {
  int32_t start;
  Traffic traffic;
};

inline constexpr size_t kKeptDays = 31;     // today and the 30 before
inline constexpr size_t kKeptPeriods = 13;  // the current one and the 12 before

struct SimUsage {
  std::string iccid;
  std::vector<DayUsage> days;        // oldest first, the last is the latest day with traffic
  std::vector<PeriodUsage> periods;  // oldest first
  // Start of the period whose warning / limit was logged: each is logged once per period.
  int32_t warned_period = -1;
  int32_t limited_period = -1;
  std::string disconnected_bus;  // the modem disabled at this SIM's limit, until it is lifted
};

enum class PlanAction { None, Disconnect, SwitchSim };

struct DataPlan {
  int billing_day = 1;     // 1-28
  uint64_t limit_mib = 0;  // 0: no limit
  int warn_percent = 80;   // 1-100
  PlanAction action = PlanAction::None;
};

// "none", "disconnect", "switch_sim"; std::nullopt for anything else.
std::optional<PlanAction> parse_plan_action(std::string_view text);
const char* plan_action_name(PlanAction action);
// An ICCID as SIMs report it: 18 to 22 digits, the last may be the filler "F".
bool iccid_is_valid(std::string_view iccid);

// The last kernel counters of one link (one modem's interface).
struct LinkSample {
  std::string iccid;
  uint64_t ifindex = 0;  // 0: unknown
  uint64_t rx = 0, tx = 0;
};

// Bytes moved from prev to now on the same or a re-created interface (see above).
uint64_t counter_delta(uint64_t prev, uint64_t now, bool same_interface);
Traffic sample_delta(const LinkSample& prev, const LinkSample& now);

// Adds traffic on `day` to the SIM, opening the day's and the period's entries as needed and
// dropping what falls out of the kept windows.
void add_traffic(SimUsage& sim, int32_t day, int billing_day, Traffic traffic);
// Opens the entries of `day` without traffic (so a new period shows as 0, not as the last).
void roll_to(SimUsage& sim, int32_t day, int billing_day);

// Totals of the day / the period holding `day`; zero when no entry has it.
Traffic usage_of_day(const SimUsage& sim, int32_t day);
Traffic usage_of_period(const SimUsage& sim, int32_t day, int billing_day);

enum class ResetScope { Today, Period, All };
std::optional<ResetScope> parse_reset_scope(std::string_view text);
// Zeroes the scope's figures ("period" includes today); with the period's figures the reached
// limit goes too, and warning and limit may be logged again.
void reset_usage(SimUsage& sim, ResetScope scope, int32_t day, int billing_day);

// What the plan says about the period holding `day`.
struct PlanState {
  bool warn = false;   // at or past warn_percent of the limit
  bool limit = false;  // at or past the limit
};
PlanState plan_state(const SimUsage& sim, const DataPlan& plan, int32_t day);
