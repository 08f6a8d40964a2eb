#pragma once
// JSON state files under /var/run/tarn_modem shared by the watchdog, the RPC handlers and the
// rollback helper: each change is a read-modify-write under an flock on "<file>.lock", and a
// file is replaced by a rename, so a reader never sees half of one.
#include <string>

#include "platform/fd.h"
#include "platform/json.h"
#include "platform/function_ref.h"

// "/var/run/tarn_modem/<kind>.<bus>.json".
std::string state_file_path(const char* kind, const std::string& bus);

class StateLock {
 public:
  // blocking false: owns() tells whether the lock was free.
  explicit StateLock(const std::string& router_path, bool blocking = true);
  bool owns() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

// The object in the file; null when it is missing or not a JSON object.
JsonPtr load_state(const std::string& router_path);
// Writes value to the file (temporary file, then rename); false on failure.
bool store_state(const std::string& router_path, const json_t* value);
// Under the lock: fn gets the file's object (a fresh one when missing) and the result is stored.
void update_state(const std::string& router_path, function_ref<void(json_t*)> fn);
// Removes the file; false when it was not there.
bool remove_state(const std::string& router_path);
