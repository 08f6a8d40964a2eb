// The SMS file decoder: one spool message file as the list reads it.
//   input: <file bytes>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "platform/json.h"
#include "platform/root.h"
#include "sms/spool.h"

namespace {

// The decoder reads a file by its router path; one per process, rewritten for every input.
const std::string& message_path() {
  static const std::string path = [] {
    ::mkdir(root_path("/tmp").c_str(), 01777);
    return "/tmp/tarn-sms-fuzz." + std::to_string(static_cast<long>(getpid()));
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarn_fuzz::Input in(data, size);
  std::string_view file = in.rest();
  const std::string file_path = root_path(message_path());
  FILE* out = std::fopen(file_path.c_str(), "wb");
  if (!out) return 0;
  std::fwrite(file.data(), 1, file.size(), out);
  std::fclose(out);
  JsonPtr message(json_object());
  if (decode_sms_from_file(message_path(), message.get()) != 0) std::abort();
  // Every text it sets must be valid UTF-8, or the list could not be sent.
  JsonText text(json_dumps(message.get(), 0));
  if (!text) std::abort();
  std::remove(file_path.c_str());
  return 0;
}
