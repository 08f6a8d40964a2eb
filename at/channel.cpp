#include "at/channel.h"

#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <cstring>
#include <optional>

#include "at/reply.h"
#include "at/serial.h"
#include "platform/files.h"
#include "platform/root.h"

namespace at_channel {

namespace {

using Clock = std::chrono::steady_clock;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Follows the lines of one reply as its bytes arrive and decides what is kept and when the
// reply is complete. The read loop below only feeds it; a later step after the final line
// (waiting for one more line, say) belongs here as one more state.
class ReplyReader {
 public:
  ReplyReader(const ReadPlan& plan, std::string& reply)
      : plan_(plan), reply_(reply), awaiting_echo_(plan.echo) {
    reply_.clear();
    reply_.reserve(plan.room);
    line_cap_ = plan.command.size() + 16;
    line_.reserve(line_cap_);
  }

  void feed(const char* bytes, size_t length) {
    for (size_t i = 0; i < length && !done_; ++i) take(bytes[i]);
    // A final word whose line end has not come yet: one more read tells "OK" from "OKAY".
    tentative_ = !done_ && !awaiting_echo_ && !awaiting_line_ && line_length_ > 0 && is_final_line(line_);
    if (!done_ && (awaiting_echo_ || discarding_) && !discard_since_) discard_since_ = Clock::now();
    if (discard_since_ && Clock::now() - *discard_since_ >= std::chrono::milliseconds(kDiscardMs))
      give_up();
    if (awaiting_line_ && !done_ && Clock::now() >= await_deadline_) give_up();
  }

  void empty_read() {
    if (awaiting_line_) {
      if (Clock::now() >= await_deadline_) give_up();
    } else if (complete_ || tentative_) {
      finish_with_final();
    } else if (awaiting_echo_ && late_final_) {
      // A complete answer and no echo behind it: the port has stopped echoing, so that answer
      // is most likely this command's own.
      awaiting_echo_ = false;
      finish_with_final();
    } else if (++empty_reads_ >= plan_.patience) {
      give_up();
    }
  }

  bool done() const { return done_; }

  ReadOutcome outcome() {
    ReadOutcome out;
    out.echo_seen = echo_seen_;
    out.final_seen = final_seen_;
    out.awaited_seen = awaited_seen_;
    // Held bytes that never met their echo are not this command's reply; nor is a lone echo.
    if ((awaiting_echo_ && !final_seen_) || (echo_seen_ && answer_bytes_ == 0)) reply_.clear();
    out.total = reply_.size();
    return out;
  }

 private:
  void take(char c) {
    if (awaiting_line_) {
      take_awaited(c);
      return;
    }
    if (lf_allowed_) {
      lf_allowed_ = false;
      if (c == '\n') {
        keep(c);
        after_final();
        return;
      }
    }
    if (complete_) {
      after_final();
      if (awaiting_line_) take_awaited(c);
      return;
    }
    bool line_end = c == '\r' || c == '\n';
    if (line_length_ == 0) line_start_ = reply_.size();
    keep(c);
    if (line_end) {
      end_line(c);
      return;
    }
    ++line_length_;
    if (line_.size() < line_cap_) line_ += c;
  }

  void keep(char c) {
    if (awaiting_echo_ && reply_.size() == plan_.room) make_room_for_echo();
    if (reply_.size() < plan_.room) {
      reply_ += c;
      if (echo_seen_ && c != '\r' && c != '\n') ++answer_bytes_;
      return;
    }
    if (c != '\r' && c != '\n') line_start_ = std::string::npos;
    if (!awaiting_echo_) discarding_ = true;
  }

  // Before the echo, what is held is a late answer; only the line in progress may still be
  // the echo.
  void make_room_for_echo() {
    if (line_start_ == 0 || line_start_ == std::string::npos) {
      reply_.clear();  // the line in progress fills the buffer: it is too long to be the echo
      line_start_ = std::string::npos;
    } else {
      reply_.erase(0, line_start_);
      line_start_ = 0;
    }
  }

  void end_line(char c) {
    if (line_length_ == 0) return;  // the LF of a CR LF, or an empty line
    bool whole = line_length_ == line_.size();
    if (whole && line_ == plan_.command) {
      on_echo();
    } else if (is_final_line(line_)) {
      if (awaiting_echo_) {
        late_final_ = true;
      } else {
        complete_ = true;
        final_seen_ = true;
        final_ok_ = line_ == "OK";
        lf_allowed_ = c == '\r';
        if (!lf_allowed_) after_final();
      }
    }
    line_.clear();
    line_length_ = 0;
  }

  void on_echo() {
    echo_seen_ = true;
    if (!awaiting_echo_) return;
    awaiting_echo_ = false;
    late_final_ = false;
    if (line_start_ == std::string::npos) {
      reply_.clear();  // the echo's own start is gone: keep nothing of it
    } else {
      reply_.erase(0, line_start_);
    }
    if (!discarding_) discard_since_.reset();
  }

  void finish_with_final() {
    complete_ = true;
    final_seen_ = true;
    if (tentative_) final_ok_ = line_ == "OK";
    after_final();
  }

  // The reply is whole; the read ends here unless an OK is to be followed by the awaited line.
  void after_final() {
    if (plan_.await_prefix.empty() || !final_ok_) {
      done_ = true;
      return;
    }
    awaiting_line_ = true;
    await_deadline_ = Clock::now() + std::chrono::milliseconds(plan_.await_ms);
    line_.clear();
    line_length_ = 0;
    quotes_ = 0;
  }

  void take_awaited(char c) {
    keep(c);
    if (c == '"') ++quotes_;
    bool line_end = (c == '\r' || c == '\n') && quotes_ % 2 == 0;
    if (!line_end) {
      ++line_length_;
      if (line_.size() < plan_.await_prefix.size()) line_ += c;
      return;
    }
    if (line_length_ > 0 && line_ == plan_.await_prefix) {
      awaited_seen_ = true;
      done_ = true;
    }
    line_.clear();
    line_length_ = 0;
    quotes_ = 0;
  }

  void give_up() { done_ = true; }

  const ReadPlan& plan_;
  std::string& reply_;
  std::string line_;  // the line in progress, at most line_cap_ bytes of it
  size_t line_cap_ = 0;
  size_t line_length_ = 0;
  size_t line_start_ = 0;  // where it begins in reply_, npos when that part was not kept
  size_t answer_bytes_ = 0;  // printable bytes kept after the echo
  int empty_reads_ = 0;
  bool awaiting_echo_;
  bool late_final_ = false;  // a whole late answer is held
  bool echo_seen_ = false;
  bool complete_ = false;
  bool final_seen_ = false;
  bool lf_allowed_ = false;  // the LF after the final line's CR still belongs to the reply
  bool tentative_ = false;
  bool discarding_ = false;  // the buffer is full; the rest is read away
  bool done_ = false;
  bool final_ok_ = false;       // the final line was "OK"
  bool awaiting_line_ = false;  // reading on for the plan's awaited line
  bool awaited_seen_ = false;
  int quotes_ = 0;              // double quotes so far in the awaited region's line
  Clock::time_point await_deadline_;
  std::optional<Clock::time_point> discard_since_;
};

constexpr char kEchoDir[] = "/var/run/tarn_modem/at-echo/";

std::string echo_marker(std::string_view device) {
  size_t slash = device.rfind('/');
  std::string_view name = slash == std::string_view::npos ? device : device.substr(slash + 1);
  return name.empty() ? std::string() : std::string(kEchoDir).append(name);
}

// "ATE0" / "ATE1" (and "ATE", which is ATE0) set the echo outright.
std::optional<bool> echo_command(std::string_view command) {
  if (command == "ATE" || command == "ATE0") return false;
  if (command == "ATE1") return true;
  return std::nullopt;
}

}  // namespace

bool lock_port(int fd) {
  for (int attempt = 1;; ++attempt) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (attempt == kLockAttempts) return false;
    usleep(1000);
  }
}

bool is_final_line(std::string_view line) {
  static constexpr std::string_view kWhole[] = {"OK", "ERROR"};
  static constexpr std::string_view kPrefixes[] = {"+CME ERROR:", "+CMS ERROR:"};
  for (std::string_view whole : kWhole)
    if (line == whole) return true;
  for (std::string_view prefix : kPrefixes)
    if (starts_with(line, prefix)) return true;
  return false;
}

int patience(std::string_view command, int normal) {
  return command.substr(0, 9) == "AT+COPS=?" ? 360 : normal;
}

int command_line(std::string_view command, char* line, size_t room) {
  if (command.size() + 3 > room) return -1;
  memcpy(line, command.data(), command.size());
  memcpy(line + command.size(), "\r\n", 3);
  return static_cast<int>(command.size() + 2);
}

size_t reply_room(int size) { return static_cast<size_t>(size <= 0 ? 4096 : size) - 1; }

bool port_echoes(std::string_view device) {
  std::string marker = echo_marker(device);
  return !marker.empty() && access(root_path(marker).c_str(), F_OK) == 0;
}

void remember_echo(std::string_view device, bool echoes) {
  std::string marker = echo_marker(device);
  if (marker.empty()) return;
  std::string path = root_path(marker);
  if (!echoes) {
    unlink(path.c_str());
    return;
  }
  make_parent_dirs(marker);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

ReadOutcome read_reply(int fd, ReadOnce read_once, const ReadPlan& plan, std::string& reply) {
  ReplyReader reader(plan, reply);
  char chunk[4096];
  while (!reader.done()) {
    int n = read_once(fd, chunk, sizeof chunk);
    if (n <= 0) {
      reader.empty_read();
      continue;
    }
    reader.feed(chunk, static_cast<size_t>(n));
    if (!reader.done() && plan.settle_us) usleep(plan.settle_us);
  }
  return reader.outcome();
}

size_t exchange(int fd, std::string_view device, std::string_view command, std::string_view line,
                ReadOnce read_once, ReadPlan plan, std::string& reply, bool* awaited) {
  MyflushIoBuffer(fd);
  MyuartTxNonBlocking(fd, static_cast<int>(line.size()), line.data());
  plan.command = command;
  plan.echo = port_echoes(device);
  ReadOutcome got = read_reply(fd, read_once, plan, reply);
  if (awaited) *awaited = got.awaited_seen;
  std::optional<bool> echoes;
  if (std::optional<bool> set = echo_command(command); set && is_ok(reply)) echoes = set;
  else if (got.echo_seen || got.final_seen) echoes = got.echo_seen;
  if (echoes && *echoes != plan.echo) remember_echo(device, *echoes);
  return got.total;
}

int exchange_awaiting(PlannedExchange run, const std::string& device, const std::string& command,
                      std::string_view prefix, int wait_ms, std::string& reply, int size) {
  ReadPlan plan;
  plan.await_prefix = prefix;
  plan.await_ms = wait_ms;
  bool awaited = false;
  int rc = run(device, command, plan, reply, size, &awaited);
  return rc == 0 && !awaited ? -3 : rc;
}

}  // namespace at_channel
