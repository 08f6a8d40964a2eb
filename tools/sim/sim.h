#pragma once
// tarn-modem-sim: answers AT commands on pseudo-terminals (and optionally a TCP port) from a
// model profile, for tests and the demo. One SimModem is one simulated module with its own
// profile state, ports and log; each runs its own poll thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn_sim {

// How one command is answered. A rule with several replies plays them in turn for repeated
// commands and keeps repeating the last.
struct Rule {
  std::vector<std::string> replies;  // raw text, CR LF and final OK/ERROR included
  bool silent = false;               // no answer at all
  int delay_ms = 0;                  // before the first byte of the reply
  size_t chunk = 0;                  // 0: whole reply in one write; else bytes per write
  int chunk_gap_ms = 0;              // pause between chunks
  bool endless = false;              // the reply is sent again and again until the hang-up
  // An unsolicited line the module sends on its own after the reply (the network's "+CUSD:"
  // after the OK of AT+CUSD), then_ms after the reply's last byte is due.
  std::string then;
  int then_ms = 0;
  size_t next = 0;                   // index of the next reply in the sequence
};

struct Profile {
  std::string model;
  bool echo = false;                     // echo each command line back (as "CMD\r")
  // Pending output outlives the client's close and goes out after the next open, as a USB
  // module's answer does; off, a hang-up discards it.
  bool keep_output = false;
  std::string fallback = "\r\nERROR\r\n";  // reply for commands no rule matches
  // Exact matches are looked up first, then the longest matching prefix.
  std::map<std::string, Rule> exact;
  std::map<std::string, Rule> prefix;
};

// Profile from JSON text; std::nullopt and a message in *error on malformed input.
std::optional<Profile> parse_profile(std::string_view json_text, std::string* error = nullptr);
// Profile by name ("ec25", "rm520n", "e3276", "unknown") or path of a .json file.
std::optional<Profile> load_profile(const std::string& name_or_path, std::string* error = nullptr);
// The folder holding the shipped profiles (TARN_SIM_PROFILE_DIR, else the source tree's).
std::string profile_dir();

struct Received {
  std::chrono::system_clock::time_point when;
  std::string port;     // router path of the link, or "tcp:<port>"
  std::string command;  // without line end
};

// Hook for dialogues the profile cannot express (the SMS gateway's PDU mode). Called for every
// command before the profile is consulted; std::nullopt leaves the command to the profile.
// await_pdu: after sending text (e.g. "\r\n> "), the port collects raw input up to Ctrl-Z
// (0x1a; ESC cancels) and hands it to the hook with is_pdu set, as AT+CMGS expects.
struct HookReply {
  std::string text;
  bool await_pdu = false;
};
using CommandHook = std::function<std::optional<HookReply>(
    const std::string& port, const std::string& input, bool is_pdu)>;

class SimModem {
 public:
  // root: sandbox root ("" or "/" for none); links: router paths ("/dev/ttyUSB2") where the
  // pty slaves are linked under the root. log_path: also append each command there ("" none).
  SimModem(Profile profile, std::string root, std::vector<std::string> links,
           std::string log_path = "");
  ~SimModem();  // stops the thread, closes the ptys, removes the links
  SimModem(const SimModem&) = delete;
  SimModem& operator=(const SimModem&) = delete;

  // Also answer on 127.0.0.1; port 0 picks a free one. Returns the bound port, or -1.
  int listen_tcp(int port = 0);
  int tcp_port() const;

  // Runtime changes of the profile (thread-safe). set_reply/set_replies replace the exact rule
  // for cmd (and clear silent); the others adjust it, creating it first as a copy of the
  // answer cmd gets now (matching prefix rule or fallback). Echo is one switch per modem.
  void set_reply(const std::string& cmd, std::string reply);
  void set_replies(const std::string& cmd, std::vector<std::string> replies);
  void set_silent(const std::string& cmd, bool silent = true);
  void set_delay(const std::string& cmd, int delay_ms);
  void set_chunks(const std::string& cmd, size_t chunk, int gap_ms);
  void set_endless(const std::string& cmd, bool endless = true);
  void set_prefix_reply(const std::string& prefix, std::string reply);
  // After the reply to cmd, text follows on its own after_ms later ("" for nothing).
  void set_then(const std::string& cmd, std::string text, int after_ms);
  void set_echo(bool on);
  void set_keep_output(bool on);
  void set_hook(CommandHook hook);

  std::vector<Received> received() const;
  std::vector<std::string> received_commands() const;  // just the command texts
  void clear_received();

  const std::vector<std::string>& links() const { return links_; }
  // File system path of the pty slave behind the n-th link (e.g. /dev/pts/7).
  std::string slave_name(size_t n) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> links_;
};

}  // namespace tarn_sim
