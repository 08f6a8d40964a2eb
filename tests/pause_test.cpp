// The service pauses: only a factor from 0 to 1 in TARN_MODEM_TIME_SCALE shortens them; anything
// else, as on a router, leaves them whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/pause.h"

namespace {

TEST(PauseScale, OnlyAFactorFromZeroToOneCounts) {
  const struct {
    const char* value;  // nullptr: unset
    double scale;
  } rows[] = {
      {nullptr, 1}, {"", 1},    {"0", 0},  {"0.25", 0.25}, {"1", 1},
      {"2", 1},     {"-0.5", 1}, {"abc", 1}, {"0.5s", 1},   {"nan", 1},
  };
  for (const auto& row : rows) {
    if (row.value) setenv("TARN_MODEM_TIME_SCALE", row.value, 1);
    else unsetenv("TARN_MODEM_TIME_SCALE");
    EXPECT_EQ(pause_scale(), row.scale) << (row.value ? row.value : "(unset)");
  }
  unsetenv("TARN_MODEM_TIME_SCALE");
}

}  // namespace
