/*
 * Serves one gateway connection on a loopback TCP port and relays its AT commands to a modem's
 * serial port. The main loop polls the listener and the client and feeds received bytes to a
 * GatewayDialogue, which gathers them into lines and runs each as a command. A submit command is
 * two-step: once the modem prompts, the serial dialogue is kept in pending_ and later bytes are
 * PDU text until Ctrl-Z or ESC ends it. The port is announced in a file before "ready" is printed.
 */
#include "sms/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "at/reply.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "sms/gateway.h"

namespace sms_manager {

namespace {

constexpr char kSource[] = "sms-manager";
constexpr char kPortFile[] = "/tmp/sms_manager_port";
constexpr size_t kPortLine = 32;
constexpr int kReplySize = 4096;
constexpr char kError[] = "\r\nERROR\r\n";
constexpr char kCtrlZ = 0x1a;
constexpr char kEsc = 0x1b;
constexpr char kSubmit[] = "AT+CMGS=";
// The prompt comes at once and is not a final result: the read ends on the channel's usual
// patience after it.
constexpr int kPromptPatience = 3;
// The module answers a submitted PDU once the network took it: up to 120 s (1200 x 100 ms).
constexpr int kSubmitPatience = 1200;

at_channel::ReadPlan plan_with(int patience) {
  at_channel::ReadPlan plan;
  plan.room = at_channel::reply_room(kReplySize);
  plan.patience = patience;
  return plan;
}

// An error or final OK that happens to contain ">" is no prompt; taking it for one would leave the
// dialogue waiting for a PDU the modem does not expect.
bool is_prompt(const std::string& reply) {
  return contains(reply, ">") && !is_ok(reply) && !contains(reply, "ERROR");
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Logged when what is served changes, not on every command.
std::optional<ServedModem> served_modem() {
  static std::string last_report;
  std::optional<ServedModem> served;
  std::string report;
  for_each_sms_modem([&](int, const std::string& bus, const modem_desc& desc,
                         const std::string& device) {
    // The first modem whose command function is the plain serial one is served. Others, later
    // serial ones included, are only named in the report.
    if (!served && desc.send_command == send_command) {
      served.emplace(ServedModem{bus, device});
      report.append("serving the SMS modem at ").append(bus).append(" (").append(device) += ')';
    } else {
      report.append("; the SMS modem at ").append(bus) += " is not served";
    }
  });
  if (report.empty()) report = "no SMS modem with a serial AT port";
  if (report != last_report) {
    last_report = report;
    tarn_log_event(kSource, __LINE__, LOG_NOTICE, "%s", report.c_str());
  }
  return served;
}

// Without this a gateway that disconnects after the prompt would leave the module waiting in PDU
// input.
GatewayDialogue::~GatewayDialogue() { cancel_pdu(); }

void GatewayDialogue::feed(std::string_view bytes) {
  for (char c : bytes) {
    // The mode is checked for each byte, since one chunk may hold both the submit command and its
    // PDU: the CR runs the command, which may set pending_, and the next byte already belongs to
    // the PDU.
    if (pending_ || state_ == State::DropPdu) on_pdu_byte(c);
    else on_line_byte(c);
  }
}

void GatewayDialogue::on_line_byte(char c) {
  if (c == '\r' || c == '\n') {
    // An overlong line gets its single ERROR here, at its end, not when the limit was hit.
    if (state_ == State::DropLine) {
      state_ = State::Line;
      say(kError);
    } else if (!input_.empty()) {
      std::string command;
      // input_ must be empty before the command runs, because after a prompt the same buffer
      // collects the PDU. It also makes CR LF run a command once: the LF finds nothing to run.
      command.swap(input_);
      run_command(command);
    }
    return;
  }
  if (state_ == State::DropLine) return;
  if (input_.size() >= kLineRoom) {
    // Refused whole: nothing of it reaches the modem.
    input_.clear();
    state_ = State::DropLine;
    return;
  }
  input_ += c;
}

void GatewayDialogue::on_pdu_byte(char c) {
  const bool end = c == kCtrlZ || c == kEsc;
  if (state_ == State::DropPdu) {
    if (end) {
      state_ = State::Line;
      say(kError);
    }
    return;
  }
  if (c == kCtrlZ) return submit_pdu();
  if (c == kEsc) {
    input_.clear();
    say_outcome(finish_pdu(std::string_view(&kEsc, 1), kPromptPatience));
    return;
  }
  if (c == '\r' || c == '\n') return;
  // Too long a PDU is cancelled at the modem at once, which ends the serial dialogue. The rest is
  // swallowed in DropPdu until Ctrl-Z or ESC, and only then does the gateway get its ERROR.
  if (input_.size() >= kLineRoom) {
    input_.clear();
    cancel_pdu();
    state_ = State::DropPdu;
    return;
  }
  input_ += c;
}

void GatewayDialogue::run_command(const std::string& command) {
  // Looked up anew for each command, so a modem that moved to another device node is found without
  // a restart.
  std::optional<ServedModem> modem = served_modem();
  if (!modem) return say(kError);
  if (starts_with(command, kSubmit)) return start_submit(command, modem->device);
  std::string reply;
  if (send_command(modem->device, command, reply, kReplySize) != 0) return say(kError);
  say(reply);
}

// The command ends in CR alone, as smsd sends it: an LF after it would already be PDU input.
void GatewayDialogue::start_submit(const std::string& command, const std::string& device) {
  auto dialogue = std::make_unique<SerialDialogue>(device);
  if (dialogue->status() != 0) return say(kError);
  std::string reply;
  dialogue->exchange(command, joined({command, "\r"}), plan_with(kPromptPatience), reply);
  if (reply.empty()) return say(kError);
  // Only a prompt keeps the serial dialogue open. With any other reply it is closed on return and
  // the modem's answer, such as an error, still reaches the gateway.
  if (is_prompt(reply)) pending_ = std::move(dialogue);
  say(reply);
}

void GatewayDialogue::submit_pdu() {
  std::string bytes = std::move(input_);
  // A moved-from string has unspecified content, so it is cleared before the next line is
  // collected.
  input_.clear();
  bytes += kCtrlZ;
  say_outcome(finish_pdu(bytes, kSubmitPatience));
}

// Needs pending_ to be set. The reply is read before the reset, which closes the dialogue and
// returns feed to line mode.
std::string GatewayDialogue::finish_pdu(std::string_view bytes, int patience) {
  std::string reply;
  pending_->send_raw(bytes, plan_with(patience), reply);
  pending_.reset();
  return reply;
}

void GatewayDialogue::say_outcome(const std::string& reply) {
  // Silence from the modem is reported as ERROR, so the gateway is not left without an answer.
  say(reply.empty() ? std::string_view(kError) : std::string_view(reply));
}

// ESC leaves the module's PDU input without sending anything.
void GatewayDialogue::cancel_pdu() {
  // May be called at any time: finish_pdu resets pending_, so a second call does nothing. The
  // modem's reply is dropped and the gateway is told nothing.
  if (!pending_) return;
  finish_pdu(std::string_view(&kEsc, 1), kPromptPatience);
  input_.clear();
}

namespace {

// The gateway has this long for its PDU after the prompt; the port stays locked meanwhile.
constexpr int kPduWaitMs = 30000;
constexpr size_t kReadChunk = 512;

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

void install_signals() {
  struct sigaction stop {};
  stop.sa_handler = on_stop_signal;  // no SA_RESTART: poll returns EINTR
  sigemptyset(&stop.sa_mask);
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  // Writing to a connection the peer has closed must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

UniqueFd listen_on(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  int on = 1;
  // Lets a restarted manager bind its old port while earlier connections are still in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 4) != 0)
    fd.reset();
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return -1;
  return ntohs(addr.sin_port);
}

// The announced port first: smsd's configuration was written with it.
UniqueFd open_listener(int wanted) {
  // A port given with -p is the only one tried. Without it the announced port comes first, then
  // port 0, which lets the kernel choose a free one.
  if (wanted > 0) return listen_on(wanted);
  std::string line;
  if (read_file_oneline(kPortFile, line, kPortLine) == 0) {
    int announced = decimal_int(line);
    if (announced > 0 && announced < 65536)
      if (UniqueFd fd = listen_on(announced)) return fd;
  }
  return listen_on(0);
}

void send_all(void* context, std::string_view text) {
  int fd = *static_cast<int*>(context);
  while (!text.empty()) {
    ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the gateway is gone; its read side tells
    // send may take part of the text; the loop goes on with the remainder.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

int usage() {
  std::fputs("usage: tarn-sms-manager [-p <port>]\n", stderr);
  return 2;
}

}  // namespace

}  // namespace sms_manager

int tarn_sms_manager_main(int argc, char** argv) {
  using namespace sms_manager;
  int wanted = 0;
  // atoi gives 0 for text that is no number, which then counts as no port asked for.
  if (argc == 3 && std::strcmp(argv[1], "-p") == 0) wanted = std::atoi(argv[2]);
  else if (argc != 1) return usage();
  if (wanted < 0 || wanted > 65535) return usage();

  install_signals();
  UniqueFd listener = open_listener(wanted);
  if (!listener) {
    std::fprintf(stderr, "tarn-sms-manager: cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
    return 1;
  }
  // Asked from the socket, since the kernel chose the number if port 0 was bound.
  int port = bound_port(listener.get());
  char port_line[16];
  std::snprintf(port_line, sizeof port_line, "%d\n", port);
  if (port <= 0 || write_file(kPortFile, port_line) != 0) {
    std::fprintf(stderr, "tarn-sms-manager: cannot announce port %d in %s\n", port, kPortFile);
    return 1;
  }
  // Printed after the port file is written, so whoever waits for this line can read the port.
  std::puts("ready");
  std::fflush(stdout);
  // Called for its log entry; the result is not needed yet.
  served_modem();

  UniqueFd client;
  // The dialogue keeps the address of this variable for send_all, so it is declared before the
  // dialogue and outlives it.
  int client_fd = -1;
  std::unique_ptr<GatewayDialogue> dialogue;
  while (!g_stop) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {client.get(), POLLIN, 0}};
    int timeout = dialogue && dialogue->awaiting_pdu() ? kPduWaitMs : -1;
    int ready = poll(fds, client ? 2 : 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only a dialogue awaiting its PDU sets a finite timeout, so dialogue is not null here. Each
    // poll starts the 30 s again, so they count from the last event.
    if (ready == 0) {
      dialogue->cancel_pdu();
      continue;
    }
    if (fds[0].revents & POLLIN) {
      UniqueFd incoming(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (incoming && client) {
        // One port names one modem: a second gateway would reach the same one.
        tarn_log_event(kSource, __LINE__, LOG_NOTICE, "a second gateway connection refused");
      } else if (incoming) {
        client = std::move(incoming);
        client_fd = client.get();
        dialogue = std::make_unique<GatewayDialogue>(send_all, &client_fd);
      }
    }
    // A client accepted in this same round was not polled; its revents is still 0 and it is read
    // in the next one.
    if (client && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buffer[kReadChunk];
      ssize_t n = read(client.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The dialogue goes first, while the client's descriptor is still open.
        dialogue.reset();  // a PDU in progress is cancelled at the modem
        client.reset();
        continue;
      }
      dialogue->feed(std::string_view(buffer, static_cast<size_t>(n)));
    }
  }
  return 0;
}
