// The cell list: serving and neighbour cells of "AT+QENG" replies, and the model text of ATI.
//   input: <reply bytes>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/json.h"
#include "quectel/qeng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  std::string_view reply = in.rest();
  JsonPtr cells(json_array());
  append_serving_cells(
      reply, [](const std::string& type, const std::string&, int value) {
        return static_cast<int>((type.size() + static_cast<unsigned>(value)) % 5);
      },
      cells.get());
  append_neighbour_cells(reply, cells.get());
  JsonText text(json_dumps(cells.get(), 0));
  if (!text) std::abort();  // everything put in must be valid JSON
  if (std::optional<std::string> revision = parse_ati_revision(reply); revision && revision->size() > 63)
    std::abort();
  return 0;
}
