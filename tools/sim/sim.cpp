// The simulator's engine: one poll thread per SimModem serving its ptys and TCP clients.
//
// A pty master reports POLLHUP for as long as no one holds the slave open, so a master that
// hung up is left out of the poll set and an inotify IN_OPEN watch on the slave brings it back.
// That keeps the loop idle between exchanges without holding a slave fd ourselves (which would
// keep the client's TIOCEXCL alive across its opens).
#include "tools/sim/sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <stdexcept>
#include <thread>

namespace tarn_sim {
namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor: it can be moved but not copied, so each descriptor is closed once. A
// value of -1 means empty.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// One piece of output waiting in Port::out. A partial write shortens bytes, while again keeps the
// full text for the next round.
struct Out {
  Clock::time_point due;
  std::string bytes;
  std::string again;  // an endless reply: sent anew once this piece is out
  int gap_ms = 0;
};

// One endpoint, either a pty master or an accepted TCP client. in collects the command or PDU
// being received, and out holds replies until they fall due.
struct Port {
  enum class Kind { Pty, Tcp };
  Kind kind = Kind::Pty;
  Fd fd;
  std::string name;        // router path of the link, or "tcp:<port>"
  std::string slave;       // pty slave path
  std::string link_path;   // file system path of the link
  int watch = -1;          // inotify watch on the slave
  bool connected = true;   // a pty master is polled only while someone may hold the slave
  bool closed = false;     // tcp client gone
  bool await_pdu = false;  // collecting raw input up to Ctrl-Z for the hook
  std::string in;
  std::deque<Out> out;
};

// Creates every missing parent: "/a/b/c" makes "/a", "/a/b", then "/a/b/c". The search starts at 1
// to skip the leading slash. Errors are ignored because existing directories are normal; a real
// failure shows up when the symlink is made.
void mkdirs(const std::string& dir) {
  for (size_t pos = 1; (pos = dir.find('/', pos)) != std::string::npos; ++pos)
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  ::mkdir(dir.c_str(), 0755);
}

// No separator is added, so router_path must start with a slash: "/tmp/r/" and "/dev/x" give
// "/tmp/r/dev/x".
std::string join_root(const std::string& root, const std::string& router_path) {
  if (root.empty() || root == "/") return router_path;
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r + router_path;
}

// UTC with microseconds. 1500000 us after the epoch splits into 1 s and 500000 us, giving
// 1970-01-01T00:00:01.500000Z.
std::string timestamp(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%06lldZ", static_cast<long long>(us % 1000000));
  return buf;
}

std::string printable(const std::string& s) {
  std::string r;
  // unsigned char matters: as a signed char, bytes from 0x80 up would be negative and fall into
  // the control range. Escaping CR and LF keeps each log record on one line.
  for (unsigned char c : s) {
    if (c == '\r') r += "\\r";
    else if (c == '\n') r += "\\n";
    else if (c < 0x20 || c == 0x7f) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      r += b;
    } else r += static_cast<char>(c);
  }
  return r;
}

}  // namespace

// mu guards what the public methods share with the poll thread: profile, hook, log, the listener
// with its port, and stopping. It is not recursive, so code holding it must not call record,
// answer or disconnect, which lock it themselves.
struct SimModem::Impl {
  mutable std::mutex mu;
  Profile profile;
  CommandHook hook;
  std::vector<Received> log;
  Fd log_file;

  // A list keeps the address of each Port stable while others are added or removed, which the
  // owners pointers in run() rely on.
  std::list<Port> ports;  // touched by the thread only, after start
  std::vector<std::string> slaves;  // fixed after construction
  Fd inotify;
  Fd wake;
  Fd listener;
  int tcp_port = -1;
  bool stopping = false;
  std::thread thread;

  void start() { thread = std::thread([this] { run(); }); }

  // The flag is set before the wake-up, so the thread sees it on its next pass. Without poke() it
  // could sleep in poll with no timeout and the join would hang.
  void stop() {
    {
      std::lock_guard<std::mutex> g(mu);
      stopping = true;
    }
    poke();
    if (thread.joinable()) thread.join();
  }

  // Adds one to the eventfd counter, which makes poll return. Several pokes before the thread
  // reads merge into one wake-up.
  void poke() {
    uint64_t one = 1;
    ssize_t r = ::write(wake.get(), &one, sizeof one);
    (void)r;
  }

  // ---- the loop -------------------------------------------------------------------------
  void run() {
    std::vector<pollfd> fds;
    std::vector<Port*> owners;
    for (;;) {
      fds.clear();
      owners.clear();
      // Slots 0, 1 and 2 are fixed as wake, inotify and listener; ports follow, so owners[i]
      // belongs to fds[3 + i]. Anything added in front has to shift that offset.
      fds.push_back({wake.get(), POLLIN, 0});
      fds.push_back({inotify.get(), POLLIN, 0});
      int listen_fd;
      {
        std::lock_guard<std::mutex> g(mu);
        if (stopping) return;
        listen_fd = listener.get();
      }
      // poll ignores a negative descriptor, so the slot can stay in place before listen_tcp is
      // called.
      fds.push_back({listen_fd, static_cast<short>(listen_fd >= 0 ? POLLIN : 0), 0});
      auto now = Clock::now();
      int timeout = -1;
      for (Port& p : ports) {
        if (p.kind == Port::Kind::Pty && !p.connected) continue;
        short ev = POLLIN;
        if (!p.out.empty()) {
          // POLLOUT is requested only for output already due. A writable port would otherwise wake
          // the loop again and again during a delay.
          if (p.out.front().due <= now) {
            ev |= POLLOUT;
          } else {
            // The cast rounds down, so one is added: 0.4 ms left becomes 1 rather than 0, which
            // would spin, and 2.7 ms becomes 3.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.out.front().due -
                                                                            now).count() + 1;
            int t = static_cast<int>(std::min<long long>(ms, INT_MAX));
            timeout = timeout < 0 ? t : std::min(timeout, t);
          }
        }
        fds.push_back({p.fd.get(), ev, 0});
        owners.push_back(&p);
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) return;
      // Reading resets the counter; left unread, it would make every later poll return at once.
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        ssize_t r = ::read(wake.get(), &v, sizeof v);
        (void)r;
      }
      // Hang-ups first, then open events: an open seen after the hang-up reconnects.
      for (size_t i = 0; i < owners.size(); ++i)
        if (fds[3 + i].revents) serve_input(*owners[i], fds[3 + i].revents);
      drain_inotify();
      if (fds[2].revents & POLLIN) accept_client();
      // Every port is tried, whatever poll reported, so a reply queued just above with no delay
      // goes out in this same pass.
      for (Port& p : ports) flush_due(p);
      // Closed clients are removed only here, after the last use of the owners pointers.
      ports.remove_if([](const Port& p) { return p.closed; });
    }
  }

  // Reads until the non-blocking descriptor has nothing left. Records vary in size, so each step
  // is the header plus ev->len.
  void drain_inotify() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t len = ::read(inotify.get(), buf, sizeof buf);
      if (len <= 0) return;
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        for (Port& port : ports)
          if (port.watch == ev->wd) port.connected = true;
        p += sizeof(inotify_event) + ev->len;
      }
    }
  }

  // A TCP port is only marked, for run() to remove. A pty port stays for its next client, so
  // half-typed input and a pending PDU are dropped to give that client a clean start.
  void disconnect(Port& p) {
    if (p.kind == Port::Kind::Tcp) {
      p.closed = true;
      return;
    }
    p.connected = false;
    p.in.clear();
    p.await_pdu = false;
    bool keep;
    {
      std::lock_guard<std::mutex> g(mu);
      keep = profile.keep_output;
    }
    // With keep_output, ordinary replies wait for the next open. Endless ones go in either case,
    // or they would keep streaming to a client that never asked.
    if (keep)
      p.out.erase(std::remove_if(p.out.begin(), p.out.end(),
                                 [](const Out& o) { return !o.again.empty(); }),
                  p.out.end());
    else
      p.out.clear();
  }

  void serve_input(Port& p, short revents) {
    // Input comes before the hang-up check, so a command written just before the client closed is
    // still handled. The loop leaves only by return: EAGAIN means drained, and a close is seen by
    // read itself.
    if (revents & POLLIN) {
      char buf[4096];
      for (;;) {
        ssize_t r = ::read(p.fd.get(), buf, sizeof buf);
        if (r > 0) {
          consume(p, std::string_view(buf, static_cast<size_t>(r)));
          continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        disconnect(p);  // EIO: slave closed; 0: tcp peer closed
        return;
      }
    }
    if (revents & (POLLHUP | POLLERR | POLLNVAL)) disconnect(p);
  }

  void accept_client() {
    // Takes one client per pass; poll reports the listener again while more are waiting. The
    // listener is read without the lock because listen_tcp sets it only once, before poll can
    // report it.
    int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    int one = 1;
    // Without this, small pieces could be held back and merged, which would spoil the chunk
    // timing.
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Port p;
    p.kind = Port::Kind::Tcp;
    p.fd.reset(c);
    p.name = "tcp:" + std::to_string(tcp_port);
    ports.push_back(std::move(p));
  }

  // ---- command handling -----------------------------------------------------------------
  void consume(Port& p, std::string_view data) {
    for (char c : data) {
      // Checked for each byte, because handle() may switch the mode in the middle of a read: in
      // "AT+CMGS=20\r0011" the digits already belong to the PDU. CR and LF are kept as part of the
      // body here.
      if (p.await_pdu) {
        if (c == 0x1a || c == 0x1b) {
          // The state is reset before handle(), since the hook may ask for another PDU. Ctrl-Z
          // (0x1a) delivers the body; ESC (0x1b) drops it with neither a record nor a reply.
          std::string body = std::move(p.in);
          p.in.clear();
          p.await_pdu = false;
          if (c == 0x1a) handle(p, body, true);
        } else {
          p.in += c;
        }
        continue;
      }
      if (c == '\r' || c == '\n') {
        // Either CR or LF ends a command and empty ones are skipped, so "AT\r\n" counts once.
        if (!p.in.empty()) {
          std::string cmd = std::move(p.in);
          p.in.clear();
          handle(p, cmd, false);
        }
      } else if (p.in.size() < 65536) {
        // Past 65536 bytes the rest of the line is discarded up to its terminator, so an overlong
        // command is cut short rather than split in two.
        p.in += c;
      }
    }
  }

  void record(const Port& p, const std::string& cmd) {
    Received r{std::chrono::system_clock::now(), p.name, cmd};
    std::lock_guard<std::mutex> g(mu);
    if (log_file.get() >= 0) {
      // The line is built whole and written with one call on an O_APPEND descriptor, so modems
      // that share a log file add to its end rather than overwrite each other.
      std::string line = timestamp(r.when) + " " + p.name + " " + printable(cmd) + "\n";
      ssize_t w = ::write(log_file.get(), line.data(), line.size());
      (void)w;
    }
    log.push_back(std::move(r));
  }

  void handle(Port& p, const std::string& cmd, bool is_pdu) {
    // Recorded before anything is answered, so a client that has seen the reply can rely on the
    // command being in received().
    record(p, cmd);
    auto now = Clock::now();
    CommandHook h;
    bool echo;
    {
      std::lock_guard<std::mutex> g(mu);
      // The hook is copied and run without mu, so it may call the modem's own setters or
      // received() without deadlock.
      h = hook;
      echo = profile.echo;
    }
    if (echo && !is_pdu) queue(p, cmd + "\r", now, 0, 0);
    if (h) {
      // An empty result hands the command on to the profile. A result with empty text still counts
      // as an answer: nothing is sent, but await_pdu takes effect.
      if (auto reply = h(p.name, cmd, is_pdu)) {
        queue(p, reply->text, now, 0, 0);
        p.await_pdu = reply->await_pdu;
        return;
      }
    }
    // A PDU the hook did not take is dropped and never matched against command rules.
    if (is_pdu) return;
    Answer a = answer(cmd);
    // A silent rule also suppresses its "then" text.
    if (a.silent) return;
    auto due = now + std::chrono::milliseconds(a.delay_ms);
    if (a.endless) {
      // An endless reply waits behind output already queued. It goes out whole, with gap_ms
      // between rounds; chunk and "then" are not used.
      if (!p.out.empty()) due = std::max(due, p.out.back().due);
      p.out.push_back({due, a.text, a.text, a.gap_ms});
      return;
    }
    queue(p, a.text, due, a.chunk, a.gap_ms);
    // then_ms counts from the last queued piece, not from the command: pieces due at 100, 150 and
    // 200 ms with then_ms 1000 put the text at 1200 ms.
    queue(p, a.then, p.out.empty() ? now : p.out.back().due + std::chrono::milliseconds(a.then_ms),
          0, 0);
  }

  // A copy of one reply and its timing, taken under mu, so later changes to the rule cannot affect
  // a reply being queued. text comes first so that Answer{...} can be built from a string alone.
  struct Answer {
    std::string text;
    bool silent = false;
    int delay_ms = 0;
    size_t chunk = 0;
    int gap_ms = 0;
    bool endless = false;
    std::string then{};
    int then_ms = 0;
  };

  static Answer take(Rule& r) {
    Answer a;
    a.silent = r.silent;
    a.endless = r.endless;
    a.delay_ms = r.delay_ms;
    a.chunk = r.chunk;
    a.gap_ms = r.chunk_gap_ms;
    a.then = r.then;
    a.then_ms = r.then_ms;
    if (!r.replies.empty()) {
      // Replies are used in order and the last one repeats: with A and B, three commands get A, B,
      // B. This moves r.next, so the caller must hold mu.
      a.text = r.replies[std::min(r.next, r.replies.size() - 1)];
      if (r.next + 1 < r.replies.size()) ++r.next;
    } else {
      a.silent = true;
    }
    return a;
  }

  // Caller holds mu.
  Rule* longest_prefix(const std::string& cmd) {
    Rule* best = nullptr;
    size_t best_len = 0;
    for (auto& [prefix, rule] : profile.prefix) {
      // The >= lets an empty prefix match as a catch-all while best_len is still 0. Of "AT+Q" and
      // "AT+QENG", the command AT+QENG? gets the second, whatever the map order. Two different
      // prefixes of equal length cannot both match.
      if (prefix.size() >= best_len && cmd.compare(0, prefix.size(), prefix) == 0) {
        best = &rule;
        best_len = prefix.size();
      }
    }
    return best;
  }

  // The exact rule for cmd, created as a copy of what cmd is answered with now. Caller holds mu.
  Rule& exact_rule(const std::string& cmd) {
    auto it = profile.exact.find(cmd);
    if (it != profile.exact.end()) return it->second;
    Rule r;
    // The copy takes the delay, chunks and "then" along. From then on the command is detached:
    // later changes to the prefix rule no longer reach it.
    if (Rule* p = longest_prefix(cmd)) r = *p;
    else r.replies.push_back(profile.fallback);
    r.next = 0;
    return profile.exact[cmd] = std::move(r);
  }

  Answer answer(const std::string& cmd) {
    std::lock_guard<std::mutex> g(mu);
    // An exact rule beats any prefix, the built-in echo switch comes after both, and the fallback
    // is last.
    if (auto it = profile.exact.find(cmd); it != profile.exact.end()) return take(it->second);
    if (Rule* best = longest_prefix(cmd)) return take(*best);
    // A module's own echo switch, unless the profile says otherwise.
    if (cmd == "ATE0" || cmd == "ATE1") {
      // handle() has already read the old setting, so the change shows from the next command on:
      // ATE0 itself is still echoed.
      profile.echo = cmd == "ATE1";
      return Answer{"\r\nOK\r\n"};
    }
    return Answer{profile.fallback};
  }

  static void queue(Port& p, const std::string& text, Clock::time_point due, size_t chunk,
                    int gap_ms) {
    if (text.empty()) return;
    // Never earlier than the piece before it, so a fast reply cannot overtake a delayed one:
    // behind a piece due at 500 ms, one meant for 100 ms also goes out at 500.
    if (!p.out.empty()) due = std::max(due, p.out.back().due);
    if (chunk == 0 || chunk >= text.size()) {
      p.out.push_back({due, text, {}, 0});
      return;
    }
    // A six-byte "\r\nOK\r\n" with chunk 4 and gap 50 becomes four bytes at due and two bytes 50
    // ms later.
    for (size_t off = 0; off < text.size(); off += chunk) {
      p.out.push_back({due, text.substr(off, chunk), {}, 0});
      due += std::chrono::milliseconds(gap_ms);
    }
  }

  void flush_due(Port& p) {
    if (p.kind == Port::Kind::Pty && !p.connected) return;  // held for the next open
    auto now = Clock::now();
    while (!p.out.empty() && p.out.front().due <= now) {
      Out& o = p.out.front();
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE for
      // the whole process.
      ssize_t w = p.kind == Port::Kind::Tcp
                      ? ::send(p.fd.get(), o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL)
                      : ::write(p.fd.get(), o.bytes.data(), o.bytes.size());
      if (w < 0) {
        if (errno == EAGAIN || errno == EINTR) return;  // POLLOUT brings us back
        // disconnect may empty the queue, so o must not be used after this call.
        disconnect(p);
        return;
      }
      // The unsent rest stays in front with its due time already past, so run() asks for POLLOUT
      // and continues here.
      if (static_cast<size_t>(w) < o.bytes.size()) {
        o.bytes.erase(0, static_cast<size_t>(w));
        return;
      }
      // The next round goes to the back of the queue, which gives other replies their turn. o
      // stays valid across push_back, because adding at the end of a deque does not move its
      // elements; it is popped only afterwards.
      if (!o.again.empty()) {
        // Back to the poll loop after each round, so a hang-up is still seen.
        p.out.push_back({now + std::chrono::milliseconds(o.gap_ms), o.again, o.again, o.gap_ms});
        p.out.pop_front();
        return;
      }
      p.out.pop_front();
    }
  }

  // ---- set-up ---------------------------------------------------------------------------
  bool open_pty(const std::string& root, const std::string& link) {
    // O_NONBLOCK is what lets the read loop in serve_input end with EAGAIN. O_NOCTTY keeps the pty
    // from becoming the process's controlling terminal.
    Fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (m.get() < 0 || ::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0) return false;
    char name[128];
    if (::ptsname_r(m.get(), name, sizeof name) != 0) return false;
    // Raw from the start (a TCSETS on the master sets the slave), so clients that skip their
    // own set-up still see bytes unchanged.
    termios t;
    if (::tcgetattr(m.get(), &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(m.get(), TCSANOW, &t);
    }
    Port p;
    p.fd = std::move(m);
    p.name = link;
    p.slave = name;
    p.link_path = join_root(root, link);
    auto slash = p.link_path.rfind('/');
    if (slash != std::string::npos && slash > 0) mkdirs(p.link_path.substr(0, slash));
    ::unlink(p.link_path.c_str());
    // symlink fails if the name exists, so whatever an earlier run left there is unlinked first.
    if (::symlink(p.slave.c_str(), p.link_path.c_str()) != 0) return false;
    p.watch = ::inotify_add_watch(inotify.get(), p.slave.c_str(), IN_OPEN);
    // Kept in the order of the links, so slave_name(n) belongs to the n-th link.
    slaves.push_back(p.slave);
    ports.push_back(std::move(p));
    return true;
  }

  // Walks ports without a lock, so the thread must not be running: it is called before start() or
  // after stop().
  void remove_links() {
    for (Port& p : ports) {
      if (p.kind != Port::Kind::Pty) continue;
      char target[256];
      ssize_t n = ::readlink(p.link_path.c_str(), target, sizeof target - 1);
      // A link that now points elsewhere, for instance because another simulator took the name
      // over, is left alone. readlink adds no NUL, hence the explicit length.
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == p.slave)
        ::unlink(p.link_path.c_str());
    }
  }
};

// The inotify descriptor must exist before open_pty adds its watches, and the thread starts last
// because it uses ports without a lock.
SimModem::SimModem(Profile profile, std::string root, std::vector<std::string> links,
                   std::string log_path)
    : impl_(std::make_unique<Impl>()), links_(std::move(links)) {
  impl_->profile = std::move(profile);
  impl_->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  impl_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!log_path.empty())
    impl_->log_file.reset(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  for (const auto& link : links_) {
    if (!impl_->open_pty(root, link)) {
      // errno is saved first, since the clean-up calls may change it. The links made so far are
      // removed here because the destructor does not run when a constructor throws.
      int e = errno;
      impl_->remove_links();
      throw std::runtime_error("tarn-modem-sim: cannot link " + join_root(root, link) + ": " +
                               std::strerror(e));
    }
  }
  impl_->start();
}

// The thread is joined first; only then may remove_links read the ports.
SimModem::~SimModem() {
  impl_->stop();
  impl_->remove_links();
}

// Port 0 lets the kernel choose, and the real number is read back and returned. It may be called
// while the thread runs. Any failure gives -1, and s closes its socket on the way out.
int SimModem::listen_tcp(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return -1;
  int one = 1;
  setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.get(), 16) != 0)
    return -1;
  socklen_t len = sizeof a;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  int bound = ntohs(a.sin_port);
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    // One listener per modem: a second call fails and the first listener stays in use.
    if (impl_->listener.get() >= 0) return -1;
    impl_->tcp_port = bound;
    impl_->listener = std::move(s);
  }
  // The thread may be asleep on a poll set built without the listener; waking it makes it build a
  // new one.
  impl_->poke();
  return bound;
}

int SimModem::tcp_port() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->tcp_port;
}

void SimModem::set_reply(const std::string& cmd, std::string reply) {
  set_replies(cmd, {std::move(reply)});
}

// An existing exact rule keeps its delay, chunks and "then". A new one starts from Rule's defaults
// and, unlike exact_rule, copies nothing from a matching prefix. With an empty list the command
// goes unanswered.
void SimModem::set_replies(const std::string& cmd, std::vector<std::string> replies) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Rule& r = impl_->profile.exact[cmd];
  r.replies = std::move(replies);
  r.next = 0;
  r.silent = false;
}

// The replies are kept while silent, so switching it off again brings them back.
void SimModem::set_silent(const std::string& cmd, bool silent) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->exact_rule(cmd).silent = silent;
}

void SimModem::set_delay(const std::string& cmd, int delay_ms) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->exact_rule(cmd).delay_ms = delay_ms;
}

// A chunk of 0, or one at least as long as the reply, sends it in one piece.
void SimModem::set_chunks(const std::string& cmd, size_t chunk, int gap_ms) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Rule& r = impl_->exact_rule(cmd);
  r.chunk = chunk;
  r.chunk_gap_ms = gap_ms;
}

// Affects later commands only. A stream already running carries its own text in Out::again and
// goes on until its port disconnects.
void SimModem::set_endless(const std::string& cmd, bool endless) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->exact_rule(cmd).endless = endless;
}

// An empty text turns the follow-up off, since queue() ignores it.
void SimModem::set_then(const std::string& cmd, std::string text, int after_ms) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Rule& r = impl_->exact_rule(cmd);
  r.then = std::move(text);
  r.then_ms = after_ms;
}

// Commands with an exact rule do not see this, including those that got one through set_delay,
// set_silent and the like.
void SimModem::set_prefix_reply(const std::string& prefix, std::string reply) {
  std::lock_guard<std::mutex> g(impl_->mu);
  Rule& r = impl_->profile.prefix[prefix];
  r.replies.assign(1, std::move(reply));
  r.next = 0;
  r.silent = false;
}

void SimModem::set_echo(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->profile.echo = on;
}

// Read at the moment a client hangs up, so it also applies to output queued earlier.
void SimModem::set_keep_output(bool on) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->profile.keep_output = on;
}

// Each command works on its own copy of the hook, so the previous one may still be running when
// this returns. What it refers to must live long enough for that.
void SimModem::set_hook(CommandHook hook) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->hook = std::move(hook);
}

// Returns a copy, because the thread may append to the log as soon as the lock is released.
std::vector<Received> SimModem::received() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->log;
}

std::vector<std::string> SimModem::received_commands() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  std::vector<std::string> out;
  out.reserve(impl_->log.size());
  for (const auto& r : impl_->log) out.push_back(r.command);
  return out;
}

void SimModem::clear_received() {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->log.clear();
}

// Gives an empty string when n is out of range.
std::string SimModem::slave_name(size_t n) const {
  return n < impl_->slaves.size() ? impl_->slaves[n] : "";
}

}  // namespace tarn_sim
