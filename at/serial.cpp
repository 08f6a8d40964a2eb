/*
 * Opens a serial tty as a raw, locked port and runs AT exchanges on it. serial_exchange lays out
 * the command line, builds a SerialDialogue and lets at_channel::exchange drive the port, which
 * flushes and writes through the helpers here and reads through read_port. A SerialDialogue holds
 * descriptor and lock for its lifetime, so several exchanges can follow each other without another
 * user of the lock coming between them. Its status must be 0 before anything is sent.
 */
#include "at/serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "at/channel.h"
#include "platform/root.h"

namespace {

struct Speed {
  speed_t constant;
  int rate;
};

// The B0 entry ends the table: find_speed stops there, so a rate of 0 is unsupported and does not
// select B0, which would hang up the line.
constexpr Speed kSpeeds[] = {
    {B300, 300},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},   {B9600, 9600},
    {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B0, 0},
};

const Speed* find_speed(int rate) {
  for (const Speed& s : kSpeeds) {
    if (s.rate == 0) break;
    if (s.rate == rate) return &s;
  }
  return nullptr;
}

// format must take the path, the error text and the error number, in that order.
void report(const char* format, const char* path, int err) {
  fprintf(stderr, format, path, strerror(err), err);
}

// Every failure closes the port; the message names the step that failed.
int setup_failed(int fd, const char* format, const char* path) {
  // Saved first, because printing and closing may change errno.
  int err = errno;
  report(format, path, err);
  ::close(fd);
  return -1;
}

void make_raw(termios& tio, int flow_control, int timeout_ms) {
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  tio.c_oflag = 0;
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  if (flow_control)
    tio.c_cflag |= CRTSCTS;
  else
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tio.c_lflag = 0;
  // VTIME counts tenths of a second in one byte: 100 ms becomes 1, 250 ms becomes 2, and anything
  // below 100 ms becomes 0, a read that returns at once. A negative timeout makes a read block
  // until a byte comes.
  if (timeout_ms >= 0) {
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = static_cast<cc_t>((timeout_ms / 100) & 0xff);
  } else {
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
  }
}

constexpr size_t kCommandRoom = 125;  // 128-byte buffer: command, CR LF, NUL
constexpr int kReadTimeoutMs = 100;

}  // namespace

int uartOpen(const char* path, int baud, int flow_control, int timeout_ms) {
  const Speed* speed = find_speed(baud);
  if (!speed) {
    report("Baud rate not supported %s - %s(%d).\n", path, EINVAL);
    return -1;
  }
  // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the tty from becoming the
  // controlling terminal.
  int fd = ::open(root_path(path).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    report("Error opening serial port %s - %s(%d).\n", path, errno);
    return -1;
  }
  // Makes later opens by unprivileged processes fail; the flock taken afterwards orders those
  // users that also ask for it.
  if (ioctl(fd, TIOCEXCL) == -1)
    return setup_failed(fd, "Error setting TIOCEXCL on %s - %s(%d).\n", path);
  termios tio{};
  if (tcgetattr(fd, &tio) == -1)
    return setup_failed(fd, "Error getting tty attributes %s - %s(%d).\n", path);
  // O_CLOEXEC is a descriptor flag, so clearing the status flags keeps it.
  if (fcntl(fd, F_SETFL, 0) == -1)
    return setup_failed(fd, "Error clearing O_NONBLOCK %s - %s(%d).\n", path);
  if (cfsetspeed(&tio, speed->constant) == -1)
    return setup_failed(fd, "Error setting baud rate %s - %s(%d).\n", path);
  // The read timeout set here works because the descriptor is blocking again; with O_NONBLOCK an
  // empty read would return immediately.
  make_raw(tio, flow_control, timeout_ms);
  if (tcsetattr(fd, TCSANOW, &tio) == -1)
    return setup_failed(fd, "Error setting tty attributes %s - %s(%d).\n", path);
  return fd;
}

int MyuartClose(int fd) {
  int result = ::close(fd);
  if (result == -1) fprintf(stderr, "Error opening serial port - %s(%d).\n", strerror(errno), errno);
  return result;
}

// Discards what is pending and stops as soon as nothing is left: polling with no timeout
// instead of a read that would sit out the port's read timeout on every exchange.
int MyflushIoBuffer(int fd) {
  if (fd == -1) return 0;
  // Empties both kernel queues; the loop then reads away what still turns up. The result is that
  // of the last read, or 0 when there was none.
  tcflush(fd, TCIOFLUSH);
  char scratch[64];
  int last = 0;
  pollfd pending{fd, POLLIN, 0};
  while (poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN)) {
    last = static_cast<int>(::read(fd, scratch, sizeof scratch));
    if (last <= 0) break;
  }
  return last;
}

// Returns the bytes left unwritten, 0 when all went out. Partial writes and EINTR are carried on;
// any other error stops the loop.
int MyuartTxNonBlocking(int fd, int length, const char* bytes) {
  while (length > 0) {
    ssize_t n = ::write(fd, bytes, static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    length -= static_cast<int>(n);
  }
  return length;
}

// The timeout argument has no effect: a port from uartOpen waits as its VTIME says, and the mhi
// tty is polled before this call.
int MyuartRxExpires(int fd, int length, char* buffer, int /*timeout_ms*/) {
  return static_cast<int>(::read(fd, buffer, static_cast<size_t>(length)));
}

namespace {

int read_port(int fd, char* buffer, size_t length) {
  return MyuartRxExpires(fd, static_cast<int>(length), buffer, kReadTimeoutMs);
}

}  // namespace

SerialDialogue::SerialDialogue(const std::string& device) : device_(device) {
  fd_ = uartOpen(device.c_str(), 115200, 0, kReadTimeoutMs);
  if (fd_ < 0) return;
  // Reached with an open port only: 0 once the lock is held, -2 when it stayed taken for about 3
  // s.
  status_ = at_channel::lock_port(fd_) ? 0 : -2;
}

// Closing through MyuartClose also releases the flock.
SerialDialogue::~SerialDialogue() {
  if (fd_ >= 0) MyuartClose(fd_);
}

// The caller sets plan.room, since its default of 0 keeps no reply bytes. When status_ is not 0,
// *awaited is left as it was.
size_t SerialDialogue::exchange(std::string_view command, std::string_view line,
                                at_channel::ReadPlan plan, std::string& reply, bool* awaited) {
  reply.clear();
  if (status_ != 0) return 0;
  return at_channel::exchange(fd_, device_, command, line, read_port, plan, reply, awaited);
}

size_t SerialDialogue::send_raw(std::string_view bytes, at_channel::ReadPlan plan,
                                std::string& reply) {
  reply.clear();
  if (status_ != 0) return 0;
  MyuartTxNonBlocking(fd_, static_cast<int>(bytes.size()), bytes.data());
  // Raw bytes have no command line to be echoed; with echo on, the reader would hold the answer
  // back waiting for one. Nothing is flushed first, so input already pending becomes part of the
  // reply.
  plan.echo = false;
  return at_channel::read_reply(fd_, read_port, plan, reply).total;
}

namespace {

int serial_exchange(const std::string& device, const std::string& command, at_channel::ReadPlan plan,
                    std::string& reply, int size, bool* awaited) {
  reply.clear();
  char line[kCommandRoom + 3];
  int length = at_channel::command_line(command, line, sizeof line);
  if (length < 0) return -1;

  // Built after the length check, so an oversized command opens no port. Its destructor closes the
  // port on each return below.
  SerialDialogue dialogue(device);
  if (dialogue.status() != 0) return dialogue.status();
  plan.room = at_channel::reply_room(size);
  // With 100 ms per empty read, 3 of them give up after about 0.3 s of silence, the operator
  // scan's 360 after about 36 s.
  plan.patience = at_channel::patience(command, 3);
  size_t total = dialogue.exchange(command, std::string_view(line, static_cast<size_t>(length)),
                                   plan, reply, awaited);
  return total > 0 ? 0 : -1;
}

}  // namespace

int send_command(const std::string& device, const std::string& command, std::string& reply,
                 int size) {
  // The empty plan has no awaited prefix, so the read ends at the final line.
  return serial_exchange(device, command, {}, reply, size, nullptr);
}

int send_command_await(const std::string& device, const std::string& command,
                       std::string_view await_prefix, int wait_ms, std::string& reply, int size) {
  // serial_exchange goes in as the run step; its own errors come back unchanged, and -3 replaces a
  // 0 when the awaited line is missing.
  return at_channel::exchange_awaiting(serial_exchange, device, command, await_prefix, wait_ms,
                                      reply, size);
}
