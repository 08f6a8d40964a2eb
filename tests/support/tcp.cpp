/*
 * Opens a loopback connection and trades one text for one answer on it, leaving the descriptor
 * open for further exchanges.
 */
#include "support/tcp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace tarn_test {

UniqueFd tcp_connect_local(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

std::string tcp_exchange(int fd, const std::string& text, const std::string& until, int idle_ms) {
  if (!text.empty() && send(fd, text.data(), text.size(), MSG_NOSIGNAL) !=
                           static_cast<ssize_t>(text.size()))
    return "";
  std::string answer;
  pollfd p{fd, POLLIN, 0};
  // Only the tail is compared, after each chunk, so an ending split over two reads still matches.
  // The size test comes first because the subtraction would wrap on a shorter answer.
  while (answer.size() < until.size() ||
         answer.compare(answer.size() - until.size(), until.size(), until) != 0) {
    char buf[256];
    ssize_t n = poll(&p, 1, idle_ms) == 1 ? read(fd, buf, sizeof buf) : 0;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

}  // namespace tarn_test
