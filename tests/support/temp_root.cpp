/*
 * Points TARN_MODEM_ROOT at a new directory for the life of the object, then puts the environment
 * back and deletes the tree. The constructor saves both variables before changing either, and
 * bin_on_path() builds on the saved PATH. The environment belongs to the whole process, so nested
 * objects must end in reverse order.
 */
#include "support/temp_root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace tarn_test {

namespace {

void save_env(const char* name, std::string& saved, bool& had) {
  const char* value = std::getenv(name);
  had = value != nullptr;
  if (had) saved = value;
}

void restore_env(const char* name, const std::string& saved, bool had) {
  if (had)
    setenv(name, saved.c_str(), 1);
  else
    unsetenv(name);
}

}  // namespace

TempRoot::TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarn-plat-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X characters in place, so pattern now holds the real name.
  root_ = pattern;
  save_env("TARN_MODEM_ROOT", saved_root_, had_root_);
  save_env("PATH", saved_path_, had_path_);
  setenv("TARN_MODEM_ROOT", root_.c_str(), 1);
}

TempRoot::~TempRoot() {
  restore_env("TARN_MODEM_ROOT", saved_root_, had_root_);
  if (path_changed_) restore_env("PATH", saved_path_, had_path_);
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void TempRoot::write(std::string_view router_path, std::string_view content, unsigned mode) const {
  fs::path file = path(router_path);
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on file before
  // chmod and before a test runs it.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  chmod(file.c_str(), mode);
}

std::string TempRoot::read(std::string_view router_path) const {
  std::ifstream in(path(router_path), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempRoot::bin_on_path() {
  std::string bin = root_ + "/bin";
  fs::create_directories(bin);
  // Starting from the saved PATH keeps a second call from adding bin twice.
  std::string path = had_path_ ? bin + ":" + saved_path_ : bin;
  setenv("PATH", path.c_str(), 1);
  path_changed_ = true;
  return bin;
}

bool wait_for_file(const TempRoot& root, std::string_view router_path, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    // On a missing file file_size returns the largest uintmax_t, which is also above 0, so ec has
    // to be checked too.
    if (fs::file_size(root.path(router_path), ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tarn_test
