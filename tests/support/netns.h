#pragma once
// Running code against real kernel interfaces without touching the machine's own: a forked
// child enters fresh network and mount namespaces (sysfs remounted, so /sys/class/net shows the
// new namespace), creates a dummy interface (a veth end where the kernel lacks the dummy
// module; either way an Ethernet-type link without ARP) with the given addresses and routes,
// and runs the
// function there. Its text comes back through a pipe. Needs root; otherwise the result says why
// it did not run, and the test should GTEST_SKIP with that reason.
#include <functional>
#include <string>
#include <vector>

namespace tarn_test {

struct NetnsInterface {
  bool create = true;  // false: no interface, the function builds its own (PeerNamespace)
  std::string name = "wwan0";
  std::string ipv4 = "10.64.0.2/24";  // "" for none
  std::string gateway4 = "10.64.0.1";  // default route; "" for none
  std::string ipv6;                    // "2001:db8::2/64"; "" keeps IPv6 off the interface
  std::string gateway6;                // default route; "" for none
};

struct NetnsResult {
  bool ran = false;
  std::string skip_reason;  // set when it did not run
  std::string output;       // what the function returned
};

// Everything the descriptor delivers up to end of file (or an error).
std::string read_until_end(int fd);

// The function runs in the child process: no gtest assertions inside, report through the text.
NetnsResult run_in_netns(const std::function<std::string()>& fn, const NetnsInterface& iface = {});

// The network on the far side of the modem: a process in a namespace of its own, reached over
// veth pairs from the namespace that creates it (inside run_in_netns's function). The
// destructor ends it, and with it its ends of the links.
class PeerNamespace {
 public:
  PeerNamespace();
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  bool ok() const { return pid_ > 0; }
  // A veth pair: local (with local_cidr, up) here, peer (with peer_cidr, up) in the namespace.
  bool link(const std::string& local, const std::string& local_cidr, const std::string& peer,
            const std::string& peer_cidr, std::string& why);
  // "ip <args>" inside the namespace.
  bool ip(const std::vector<std::string>& args);

 private:
  int pid_ = -1;
  int to_child_ = -1, from_child_ = -1;
};

}  // namespace tarn_test
