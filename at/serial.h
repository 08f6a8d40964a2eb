#pragma once
// Serial AT channel: one command out, one reply back, over a tty with an exclusive flock.
#include <string>
#include <string_view>

#include "at/channel.h"

// The AT channel contract: 0 when at least one byte of reply arrived (on an echoing port, more
// than the echo); -1 when the port cannot be opened/set up, no byte arrived, or the command
// exceeds 125 characters; -2 when the port's lock was not obtained. reply is cut to size-1
// bytes (size <= 0 means 4096). How a reply ends: docs/at.md.
int send_command(const std::string& device, const std::string& command, std::string& reply,
                 int size);
// send_command, then, when the reply ended in OK, the module's own line that starts with
// await_prefix (the network's "+CUSD:" after AT+CUSD), read under the same lock for at most
// wait_ms and kept at the end of the reply. 0 when that line came whole; -3 when the reply
// came but the line did not (an ERROR, or wait_ms passed); otherwise as send_command.
int send_command_await(const std::string& device, const std::string& command,
                       std::string_view await_prefix, int wait_ms, std::string& reply, int size);

// A dialogue of several steps under one open port and one lock, for a command the modem answers
// in steps (AT+CMGS: the command, the "> " prompt, then the PDU ended by Ctrl-Z and the final
// result). The port is opened, made exclusive and locked as send_command does it, and closed,
// which releases the lock, with the object; other processes' exchanges wait meanwhile.
class SerialDialogue {
 public:
  explicit SerialDialogue(const std::string& device);
  ~SerialDialogue();
  SerialDialogue(const SerialDialogue&) = delete;
  SerialDialogue& operator=(const SerialDialogue&) = delete;

  // 0 when open and locked; -1 when the port could not be opened or set up; -2 when the lock
  // was not obtained.
  int status() const { return status_; }
  // A command line (command with CR LF) through the channel's exchange; the reply bytes
  // (*awaited as at_channel::exchange sets it).
  size_t exchange(std::string_view command, std::string_view line, at_channel::ReadPlan plan,
                  std::string& reply, bool* awaited = nullptr);
  // Bytes that are no command line (a PDU and its Ctrl-Z, an ESC), written as they are; the
  // reply is read by the channel's reader without echo handling. The reply bytes.
  size_t send_raw(std::string_view bytes, at_channel::ReadPlan plan, std::string& reply);

 private:
  std::string device_;
  int fd_ = -1;
  int status_ = -1;
};

// Serial port layer.
// Opens the router path (mapped under the root) raw 8N1 at `baud` (300..115200), exclusive
// (TIOCEXCL), blocking; a read waits at most timeout_ms (in 100 ms steps) for a first byte, or
// forever when timeout_ms < 0. The descriptor, or -1 with the failed step on stderr.
int uartOpen(const char* path, int baud, int flow_control, int timeout_ms);
// close(); a failure is reported on stderr.
int MyuartClose(int fd);
// Discards pending input and output without waiting for more. 0 for fd -1 or when nothing
// was pending, else the result of the last discarding read.
int MyflushIoBuffer(int fd);
// Writes until all is out or write() gives up; the number of bytes left unwritten.
int MyuartTxNonBlocking(int fd, int length, const char* bytes);
// One read(); timeout_ms is not used, the port's own read timeout applies.
int MyuartRxExpires(int fd, int length, char* buffer, int timeout_ms);
