/*
 * Sleeps for a given wait times an environment factor, read anew for each wait.
 */
#include "platform/pause.h"

#include <cstdlib>
#include <thread>

double pause_scale() {
  const char* text = std::getenv("TARN_MODEM_TIME_SCALE");
  if (!text || !*text) return 1;
  char* end = nullptr;
  double scale = std::strtod(text, &end);
  // Trailing text, as in "0.5x", gives 1; so does NaN, failing both comparisons.
  return *end == '\0' && scale >= 0 && scale <= 1 ? scale : 1;
}

void pause_for(std::chrono::milliseconds length) {
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(length) * pause_scale());
}
