// The serving-cell parsers: one "AT+QENG=\"servingcell\"" line as the signal report reads it,
// and the whole reply into the signal object.
//   input: <flags byte> <reply bytes>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/json.h"
#include "quectel/qeng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  uint8_t flags = in.byte();
  std::string_view reply = in.rest();
  for (const std::string& line : qeng_lines(reply)) {
    if (line.size() > 1000) std::abort();
    parse_qeng_signal_line(line);
  }
  int queries = 0;
  signal_rating rating;
  rating.strength = [](const std::string& type, const std::array<std::string, 4>& m) {
    return static_cast<int>(type.size() + m[0].size()) % 5;
  };
  rating.carrier_aggregation = [&queries, flags] {
    ++queries;
    return (flags & 2) != 0;
  };
  JsonPtr signal(json_object());
  int taken = fill_serving_signal(reply, rating, flags & 1, signal.get());
  if (taken != 0 && taken != -1) std::abort();
  if (!(flags & 1) && queries != 0) std::abort();  // no CA query for a model without CA
  return 0;
}
