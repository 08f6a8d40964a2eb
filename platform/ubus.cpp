/*
 * Runs the ubus command-line client as a child process and hands its output back. Both tarn_ubus
 * functions clear the caller's reply, run ubus_client_call into a local text and let reply_of
 * decide whether that counts as an answer. ubus_client_call itself passes status and output on
 * unjudged.
 */
#include "platform/ubus.h"

#include <cstdio>

#include "platform/process.h"

namespace {

// netifd status documents are a few KiB; AT service replies (cell scans) can be larger.
constexpr size_t kReplyLimit = 1 << 20;

// 1001 ms gives 2 seconds; zero and negative timeouts give 1.
int timeout_seconds(int timeout_ms) { return timeout_ms <= 1000 ? 1 : (timeout_ms + 999) / 1000; }

bool has_text(const std::string& s) { return s.find_first_not_of(" \t\r\n") != std::string::npos; }

}  // namespace

int ubus_client_call(std::string_view object, std::string_view method, const std::string_view* params,
                     int timeout_ms, std::string& output) {
  int seconds = timeout_seconds(timeout_ms);
  char seconds_text[12];  // snprintf, not std::to_string, which is inlined whole
  std::snprintf(seconds_text, sizeof seconds_text, "%d", seconds);
  // The extra second lets the client hit its own -t limit and exit by itself before it is killed.
  int limit_ms = seconds * 1000 + 1000;
  if (!params)
    return run_argv_capture({"ubus", "-t", seconds_text, "call", object, method}, output,
                            kReplyLimit, limit_ms);
  return run_argv_capture({"ubus", "-t", seconds_text, "call", object, method, *params}, output,
                          kReplyLimit, limit_ms);
}

namespace {

int reply_of(int status, std::string& output, std::optional<std::string>& reply) {
  // Blank output counts as failure even with exit status 0, so a reply that is set holds some
  // text.
  if (status != 0 || !has_text(output)) return -1;
  reply = std::move(output);
  return 0;
}

}  // namespace

int tarn_ubus_call(std::string_view object, std::string_view method, int timeout_ms,
                   std::optional<std::string>& reply) {
  reply.reset();
  std::string output;
  return reply_of(ubus_client_call(object, method, nullptr, timeout_ms, output), output, reply);
}

int tarn_ubus_par_call(std::string_view object, std::string_view method, std::string_view params,
                       int timeout_ms, std::optional<std::string>& reply) {
  reply.reset();
  std::string output;
  return reply_of(ubus_client_call(object, method, &params, timeout_ms, output), output, reply);
}
