// Firmware upgrade of the built-in modem through the platform's upgrade program.
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "modem/lookup.h"
#include "platform/process.h"
#include "platform/text.h"
#include "quectel/handlers.h"

namespace {

constexpr size_t kPsOutputSize = 64;
constexpr int kVersionSize = 256;
constexpr size_t kArgumentRoom = 512;

// Every process line naming the program counts as a running upgrade. The second grep drops the
// first grep, and the shell carrying this pipeline, since both have the searched name in their own
// command lines and would otherwise make an upgrade look in progress.
bool upgrade_running() {
  std::string out;
  getShellCommandReturn("ps -w | grep modem_upgrade_check | grep -v grep", out, kPsOutputSize);
  return !out.empty();
}

// strtok semantics: empty pieces are skipped.
template <typename Fn>
int for_each_bus(std::string_view list, Fn&& fn) {
  size_t pos = 0;
  while (pos < list.size()) {
    // std::min turns the npos of a piece without a following comma into the end of the list.
    // "a,,b" gives "a" and "b"; after the last piece pos is size + 1, which ends the loop.
    size_t end = std::min(list.find(',', pos), list.size());
    if (end > pos) {
      int rc = fn(std::string(list.substr(pos, end - pos)));
      if (rc != 0) return rc;
    }
    pos = end + 1;
  }
  return 0;
}

// "AT+QGMR" of the built-in modem into version (the last one's reply when several are listed).
// -4 when one cannot be asked.
int read_build_in_version(std::string& version) {
  std::string list;
  get_bus_list(list);
  // Buses that are not a built-in modem return 0, so the walk goes on, while -4 stops it. With no
  // built-in modem the result is 0 and version stays as the caller passed it.
  return for_each_bus(list, [&](const std::string& bus) {
    const modem_desc* desc = find_modem_by_bus(bus);
    if (!desc || !modem_is_build_in(bus)) return 0;
    std::string device;
    if (find_device_by_port(bus, device, desc->at_port) != 0) return -4;
    version.clear();
    return desc->send_command(device, "AT+QGMR", version, kVersionSize) == 0 ? 0 : -4;
  });
}

// The line end after the value anchors the match: "R01" is not found in a reply of "R01A02\r\n".
bool reports(const std::string& version, const std::string& value) {
  return contains(version, value + "\r\n");
}

// The checks run before anything is launched, and the first that fails picks the code: -3 an
// upgrade is running, -5 a field is missing or the arguments are too long, -4 the version is
// unreadable or not the delta's base, -2 the target is already installed. 0 means launched, not
// finished.
int start_upgrade(json_t* args) {
  if (upgrade_running()) return -3;
  std::optional<upgrade_request> request = read_upgrade_request(args);
  if (!request) return -5;

  std::string version;
  if (read_build_in_version(version) != 0) return -4;
  if (request->upgrade_type == "delta_ota" && !reports(version, request->current_version))
    return -4;
  if (reports(version, request->target_version)) return -2;

  std::optional<std::vector<std::string>> argv = upgrade_argv(*request);
  if (!argv) return -5;
  // A stock router has no upgrade program: not started is no success.
  return spawn_detached(*argv) == 0 ? 0 : -1;
}

}  // namespace

namespace {

struct upgrade_field {
  const char* key;
  std::string upgrade_request::*value;
};

// Every key is required, but an empty string passes as present. current_version serves the delta
// check alone and is not handed to the program.
constexpr upgrade_field kUpgradeFields[] = {
    {"modem_url", &upgrade_request::modem_url},
    {"target_version", &upgrade_request::target_version},
    {"current_version", &upgrade_request::current_version},
    {"firmware_upload", &upgrade_request::firmware_upload},
    {"hash_type", &upgrade_request::hash_type},
    {"hash_value", &upgrade_request::hash_value},
    {"upgrade_type", &upgrade_request::upgrade_type},
};

// The fields the upgrade program takes, in its argument order.
constexpr std::string upgrade_request::*kUpgradeArguments[] = {
    &upgrade_request::firmware_upload, &upgrade_request::modem_url,
    &upgrade_request::target_version,  &upgrade_request::hash_type,
    &upgrade_request::hash_value,      &upgrade_request::upgrade_type,
};

}  // namespace

std::optional<upgrade_request> read_upgrade_request(json_t* args) {
  upgrade_request r;
  for (const upgrade_field& field : kUpgradeFields) {
    const char* value = rpc_arg_string(args, field.key);
    if (!value) return std::nullopt;
    r.*field.value = value;
  }
  return r;
}

std::optional<std::vector<std::string>> upgrade_argv(const upgrade_request& r) {
  size_t room = 0;
  // One extra character is counted per argument, so six empty ones take 6. A total of 512 passes
  // and 513 is refused; the program's path is not counted.
  for (auto argument : kUpgradeArguments) room += (r.*argument).size() + 1;
  if (room > kArgumentRoom) return std::nullopt;
  std::vector<std::string> argv{"/usr/bin/modem_upgrade_check"};
  for (auto argument : kUpgradeArguments) argv.push_back(r.*argument);
  return argv;
}

// Reports through its return value only, an escaping exception included.
TARN_RPC int set_upgrade(json_t* args, json_t*) {
  try {
    return start_upgrade(args);
  } catch (...) {
    return -1;
  }
}
