/*
 * Places package files in a sandbox, runs the init scripts and the RPC program there, and turns
 * the results into strings a test can compare. Files go from slurp through Sandbox::write, and
 * answers come from Sandbox::run through rpc, on which listed builds.
 */
#include "support/openwrt.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarn_test {

std::string package_files() { return std::string(TARN_SOURCE_DIR) + "/openwrt/tarn-modem/files"; }
std::string stand_ins() { return std::string(TARN_SOURCE_DIR) + "/tests/data/openwrt"; }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void install(Sandbox& box, const std::string& source, const std::string& router_path, mode_t mode) {
  box.write(router_path, slurp(source));
  // The mode is set explicitly because writing the file gives it default permissions, and chmod is
  // not subject to the umask.
  chmod(box.path(router_path).c_str(), mode);
}

void install_procd_stand_ins(Sandbox& box) {
  install(box, stand_ins() + "/rc.common", "/etc/rc.common", 0755);
  install(box, stand_ins() + "/procd.sh", "/lib/functions/procd.sh", 0644);
}

RunResult run_init(Sandbox& box, const std::string& script, const std::string& action) {
  return box.run({"sh", box.path("/etc/rc.common"), box.path("/etc/init.d/" + script), action});
}

JsonPtr rpc(const Sandbox& box, const std::string& method, const std::string& args,
            int timeout_ms) {
  // The arguments travel on the program's standard input, not on its command line.
  RunResult r = box.run({"tarn_modem_rpc", "call", method}, args, {}, timeout_ms);
  // A failed expectation does not return, so the answer is still parsed and callers must be ready
  // for null.
  EXPECT_EQ(0, r.status) << r.err;
  return JsonPtr(json_loads(r.out.c_str(), 0, nullptr));
}

std::string dump(const json_t* value) {
  JsonText text(json_dumps(value, JSON_SORT_KEYS));
  return text ? text.get() : "";
}

std::vector<std::string> listed(const Sandbox& box, int status) {
  std::vector<std::string> out;
  JsonPtr result = rpc(box, "get_sms_list", "{}");
  size_t i;
  json_t* message;
  // Jansson accepts null here, so an answer that is no JSON or lacks "list" gives an empty result.
  // The messages are borrowed from result, which must outlive the loop.
  json_array_foreach(json_object_get(result.get(), "list"), i, message) {
    // A missing status reads as 0 and so matches a request for status 0.
    if (json_integer_value(json_object_get(message, "status")) != status) continue;
    // smsd writes a received file in place: a listing can catch one without all its keys yet.
    auto text = [message](const char* key) {
      const char* value = json_string_value(json_object_get(message, key));
      return std::string(value ? value : "?");
    };
    json_t* type = json_object_get(message, "type");
    out.push_back(text("phone_number") + "|" +
                  (type ? std::to_string(json_integer_value(type)) : "-") + "|" + text("body"));
  }
  std::sort(out.begin(), out.end());  // directory-listing order
  return out;
}

std::string map_paths(std::string text, const std::string& root) {
  const std::string from = " = /", to = " = " + root + "/";
  // With root "/tmp/r", "dir = /var" becomes "dir = /tmp/r/var". The search resumes after the
  // inserted text, which itself starts with " = /" and would otherwise match forever.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace tarn_test
