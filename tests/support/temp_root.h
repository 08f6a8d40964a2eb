#pragma once
// A bare temporary root for the platform layer's own tests: a unique directory named by
// TARN_MODEM_ROOT for the life of the object, with an optional bin directory first on PATH.
// Lighter than a full Sandbox: nothing but what a test writes into it.
#include <string>
#include <string_view>

namespace tarn_test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view router_path) const { return root_ + std::string(router_path); }
  // Writes a file under the root, parents created; mode 0755 makes a script of it.
  void write(std::string_view router_path, std::string_view content, unsigned mode = 0644) const;
  std::string read(std::string_view router_path) const;  // "" when missing
  // Puts <root>/bin first on PATH (restored by the destructor) and returns it.
  std::string bin_on_path();

 private:
  std::string root_;
  std::string saved_root_, saved_path_;
  bool had_root_ = false, had_path_ = false, path_changed_ = false;
};

// Polls until the file under the root exists and is non-empty, at most timeout_ms.
bool wait_for_file(const TempRoot& root, std::string_view router_path, int timeout_ms = 10000);

}  // namespace tarn_test
