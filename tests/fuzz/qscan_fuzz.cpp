// The network scan: "AT+QSCAN" replies into tower objects.
//   input: <reply bytes>
#include <cstdlib>

#include "fuzz_input.h"
#include "platform/json.h"
#include "quectel/qscan.h"

// Feeds the same raw reply to the list builder and the single-tower reader, with a stub rating
// from 0 to 4 computed from two text lengths. Dumping the tower array aborts the run if any text
// in it is not valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  std::string_view reply = in.rest();
  auto strength = [](std::string_view type, std::string_view m1, std::string_view,
                     std::string_view, std::string_view) {
    return static_cast<int>((type.size() + m1.size()) % 5);
  };
  JsonPtr towers(json_array());
  append_qscan_towers(reply, towers.get(), strength);
  JsonPtr tower(json_object());
  qscan_tower_handle(reply, tower.get(), strength);
  JsonText text(json_dumps(towers.get(), 0));
  if (!text) std::abort();
  return 0;
}
