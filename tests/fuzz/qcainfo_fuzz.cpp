// Carrier aggregation: the "AT+QCAINFO" reply judged for a primary and a secondary cell.
//   input: <reply bytes>
#include "fuzz_input.h"
#include "quectel/qeng.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  qcainfo_has_ca(in.rest());
  return 0;
}
