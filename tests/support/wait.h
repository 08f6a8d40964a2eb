#pragma once
// Polling for a condition that another process brings about, bounded generously so that a
// loaded machine does not make a test fail.
#include <chrono>
#include <thread>

namespace tarn_test {

// Checks pred every 100 ms for up to `seconds`; the last check's result.
template <typename Pred>
bool wait_until(Pred pred, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

}  // namespace tarn_test
