// The administrator's override of the signal level thresholds ("tarnmodem.global.signals").
//   input: <override text>
#include <cstdlib>

#include "fuzz_input.h"
#include "modem/signal_level.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  signal_level_rows rows = apply_level_override(signal_level_table, in.rest());
  for (size_t i = 0; i < rows.size(); ++i) {
    // Only thresholds change; the rows and their order stay.
    if (rows[i].network_type != signal_level_table[i].network_type ||
        rows[i].metric != signal_level_table[i].metric)
      std::abort();
    int level = rate_signal(rows, rows[i].network_type, rows[i].metric, rows[i].thresholds[2]);
    if (level < 1 || level > 4) std::abort();
  }
  signal_strength(rows, "LTE", "-90", "10", "-10", "-9");
  JsonPtr level(level_object(rows));
  if (!level) std::abort();
  return 0;
}
