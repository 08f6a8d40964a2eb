#pragma once
// Pieces shared by the serial and the PCIe tty exchanges.
#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace at_channel {

// flock(LOCK_EX | LOCK_NB) tried this often, 1 ms apart (about 3 s), before giving up.
constexpr int kLockAttempts = 3001;
// Bytes that cannot be kept (the rest of a reply the buffer could not hold, a late answer
// before the echo) are read away for at most this long, so that they do not reach the next
// exchange and a port that never stops sending does not hold this one.
constexpr int kDiscardMs = 1000;

// true once the descriptor's exclusive flock is held.
bool lock_port(int fd);
// A final result line: "OK", "ERROR", or one starting with "+CME ERROR:" / "+CMS ERROR:".
// line is without its line end.
bool is_final_line(std::string_view line);
// Empty reads to wait for: 360 for the operator scan "AT+COPS=?", which takes long.
int patience(std::string_view command, int normal);
// command, CR LF and NUL into line[room]; the length without the NUL, or -1 when it does not
// fit (nothing is ever cut).
int command_line(std::string_view command, char* line, size_t room);
// Reply bytes a buffer of `size` holds besides its NUL; size <= 0 stands for 4096.
size_t reply_room(int size);

// Whether the port echoes commands (learnt from earlier exchanges, see docs/at.md), and
// recording what an exchange saw. device is the router path of the tty.
bool port_echoes(std::string_view device);
void remember_echo(std::string_view device, bool echoes);

// One read of the port: the bytes read, or <= 0 for none.
using ReadOnce = int (*)(int fd, char* buffer, size_t length);

struct ReadPlan {
  std::string_view command;  // as written, without its line end: its echo is looked for
  size_t room = 0;           // reply bytes kept at most
  int patience = 3;          // empty reads in all before giving up
  useconds_t settle_us = 0;  // pause after a read that brought bytes but no final line
  bool echo = false;         // the port echoes: what comes before the echo is a late answer
  // After an OK, go on reading for the module's own line that starts with await_prefix (the
  // network's "+CUSD:" after AT+CUSD, say) for at most await_ms; it is kept in the reply. The
  // line ends at a line end outside double quotes, since quoted texts carry line ends of their
  // own. Empty: the read ends at the final line as always.
  std::string_view await_prefix;
  int await_ms = 0;
};

struct ReadOutcome {
  size_t total = 0;       // bytes in reply (0: no answer)
  bool echo_seen = false;  // the command's echo came back
  bool final_seen = false;  // the reply ends in a final result line
  bool awaited_seen = false;  // the awaited line came, whole
};

// Reads one reply into `reply` (at most plan.room bytes; it is cut there). The read ends at
// the first final result line (with its CR LF when that follows), after `patience` empty
// reads, or when bytes that cannot be kept have been read away for kDiscardMs. With echo on,
// bytes before the command's echo are dropped and do not end the read; a reply that holds
// nothing but the echo counts as no answer.
ReadOutcome read_reply(int fd, ReadOnce read_once, const ReadPlan& plan, std::string& reply);

// The exchange after the port is open, set up and locked: flush, write the line, read the
// reply, learn the port's echo. The number of reply bytes; *awaited (when given) tells whether
// the plan's awaited line came.
size_t exchange(int fd, std::string_view device, std::string_view command, std::string_view line,
                ReadOnce read_once, ReadPlan plan, std::string& reply, bool* awaited = nullptr);

// A whole exchange (serial or mhi tty) run with a plan; as send_command, and *awaited (when
// given) set as exchange() sets it.
using PlannedExchange = int (*)(const std::string& device, const std::string& command,
                                ReadPlan plan, std::string& reply, int size, bool* awaited);
// run with a plan that waits for the line starting with prefix after the OK, at most wait_ms:
// -3 when the reply came without that line, else run's result.
int exchange_awaiting(PlannedExchange run, const std::string& device, const std::string& command,
                      std::string_view prefix, int wait_ms, std::string& reply, int size);

}  // namespace at_channel
