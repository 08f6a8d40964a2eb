#pragma once
// Splitting one fuzz input into the arguments of the code under test, the same way in the
// libFuzzer build and in the replay of the kept inputs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn_fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  // One byte (0 once the input is used up).
  uint8_t byte() {
    if (text_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(text_[0]);
    text_.remove_prefix(1);
    return b;
  }
  // The text up to the next separator (a NUL byte), which is consumed; the rest when there is
  // none.
  std::string_view field() {
    size_t end = text_.find('\0');
    std::string_view f = text_.substr(0, end);
    text_.remove_prefix(end == std::string_view::npos ? text_.size() : end + 1);
    return f;
  }
  std::string_view rest() {
    std::string_view r = text_;
    text_ = {};
    return r;
  }

 private:
  std::string_view text_;
};

}  // namespace tarn_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
