// tarn-sms-manager as smsd meets it: a gateway's AT dialogue over TCP reaches the simulated
// EC25's AT port one exchange at a time; a message send holds the port from the prompt to the
// result; the modem's node going and coming, a gateway leaving mid-PDU and overlong input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "at/serial.h"
#include "support/sandbox.h"
#include "support/tcp.h"
#include "support/wait.h"
#include "tools/sim/sms_pdu.h"

namespace {

using tarn_sim::SmsPduModem;
using tarn_test::BackgroundProcess;
using tarn_test::Sandbox;
using tarn_test::tcp_connect_local;
using tarn_test::tcp_exchange;
using tarn_test::UsbInterface;

const std::vector<UsbInterface> kEc25Interfaces = {
    {0, "ttyUSB0"}, {1, "ttyUSB1"}, {2, "ttyUSB2"}, {3, "ttyUSB3"}, {4, "cdc-wdm0"}};
// SMS-SUBMIT to +49123456789, GSM 7-bit "hello", and its length for AT+CMGS.
const std::string kPdu = "0011000B919421436587F90000AA05E8329BFD06";
const std::string kSubmit = "AT+CMGS=19\r";
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";

// An EC25 at 1-1.2 with the PDU-mode SMS side, and the manager serving it.
struct ManagerBoard {
  Sandbox box{"ec25"};
  tarn_sim::SimModem& sim = box.start_sim("ec25", {"/dev/ttyUSB2"});
  SmsPduModem modem{{}};
  BackgroundProcess manager;
  int port = 0;

  ManagerBoard() {
    sim.set_hook(modem.hook());
    EXPECT_TRUE(manager.start({"tarn-sms-manager"}));
    port = std::atoi(box.read("/tmp/sms_manager_port").c_str());
    EXPECT_GT(port, 0);
  }
  UniqueFd gateway() const {
    UniqueFd fd = tcp_connect_local(port);
    EXPECT_TRUE(fd);
    return fd;
  }
  // What the module received, Ctrl-Z bodies included.
  std::vector<std::string> commands() const { return sim.received_commands(); }
};

TEST(SmsManager, AnnouncesItsPortAndServesOneGatewayAtATime) {
  ManagerBoard b;
  UniqueFd fd = b.gateway();
  EXPECT_EQ(kOk, tcp_exchange(fd.get(), "AT\r", kOk));
  EXPECT_NE(std::string::npos, tcp_exchange(fd.get(), "ATI\r", kOk).find("EC25"));

  // A second gateway would reach the same modem: it is let go at once.
  UniqueFd second = b.gateway();
  EXPECT_EQ("", tcp_exchange(second.get(), "AT\r", kOk));
  EXPECT_EQ(kOk, tcp_exchange(fd.get(), "AT\r", kOk));
}

TEST(SmsManager, AMessageSendIsOneExchangeThatOtherExchangesWaitFor) {
  ManagerBoard b;
  UniqueFd fd = b.gateway();
  EXPECT_EQ("\r\n> ", tcp_exchange(fd.get(), kSubmit, "> "));
  // tarn_modem's own exchange on the same port meanwhile: it waits for the lock.
  std::atomic<bool> done{false};
  std::string reply;
  std::thread other([&] {
    send_command("/dev/ttyUSB2", "AT+CSQ", reply, 256);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "an exchange got between the prompt and the PDU";
  EXPECT_EQ("\r\n+CMGS: 1\r\n\r\nOK\r\n", tcp_exchange(fd.get(), kPdu + "\x1a", kOk));
  other.join();
  EXPECT_NE(std::string::npos, reply.find("+CSQ:")) << reply;
  ASSERT_EQ(1u, b.modem.sent().size());
  EXPECT_EQ("hello", b.modem.sent()[0].text);
  EXPECT_EQ((std::vector<std::string>{"AT+CMGS=19", kPdu, "AT+CSQ"}), b.commands());
}

TEST(SmsManager, ModemNodeGoneMeansErrorUntilItReturns) {
  ManagerBoard b;
  UniqueFd fd = b.gateway();
  EXPECT_EQ("\r\n> ", tcp_exchange(fd.get(), kSubmit, "> "));
  // Gone after the prompt: the port already open carries the PDU through.
  b.box.remove_modem("1-1.2");
  EXPECT_EQ("\r\n+CMGS: 1\r\n\r\nOK\r\n", tcp_exchange(fd.get(), kPdu + "\x1a", kOk));
  EXPECT_EQ(kError, tcp_exchange(fd.get(), "AT\r", kError));
  EXPECT_EQ(kError, tcp_exchange(fd.get(), kSubmit, kError));
  b.box.add_usb_modem("1-1.2", "2c7c", "0125", kEc25Interfaces);
  EXPECT_EQ(kOk, tcp_exchange(fd.get(), "AT\r", kOk));
  EXPECT_EQ("\r\n> ", tcp_exchange(fd.get(), kSubmit, "> "));
  EXPECT_EQ("\r\n+CMGS: 2\r\n\r\nOK\r\n", tcp_exchange(fd.get(), kPdu + "\x1a", kOk));
  EXPECT_EQ(2u, b.modem.sent().size());
}

TEST(SmsManager, GatewayLeavingMidPduCancelsItAndFreesThePort) {
  ManagerBoard b;
  {
    UniqueFd fd = b.gateway();
    EXPECT_EQ("\r\n> ", tcp_exchange(fd.get(), kSubmit, "> "));
    EXPECT_EQ("", tcp_exchange(fd.get(), kPdu.substr(0, 20), "\x1a", 300));
  }
  // The module got ESC, not a PDU: nothing sent, and the port is free again at once.
  std::string reply;
  EXPECT_TRUE(tarn_test::wait_until(
      [&] { return send_command("/dev/ttyUSB2", "AT", reply, 256) == 0 && reply == kOk; }, 20));
  EXPECT_TRUE(b.modem.sent().empty());
  UniqueFd again = b.gateway();
  EXPECT_EQ(kOk, tcp_exchange(again.get(), "AT\r", kOk));

  // Leaving right after a command, before its answer was read, is no harm either.
  {
    UniqueFd fd = b.gateway();
    tcp_exchange(fd.get(), kSubmit, "", 0);
  }
  EXPECT_TRUE(tarn_test::wait_until(
      [&] { return send_command("/dev/ttyUSB2", "AT", reply, 256) == 0 && reply == kOk; }, 20));
  EXPECT_TRUE(b.modem.sent().empty());
}

TEST(SmsManager, OverlongInputIsRefusedWhole) {
  ManagerBoard b;
  UniqueFd fd = b.gateway();
  b.sim.clear_received();
  const std::string overlong(600, 'A');
  EXPECT_EQ(kError, tcp_exchange(fd.get(), overlong + "\r", kError));
  EXPECT_TRUE(b.commands().empty());
  EXPECT_EQ(kOk, tcp_exchange(fd.get(), "AT\r", kOk));

  // A PDU past the room: cancelled at the module, refused at its Ctrl-Z, nothing sent.
  EXPECT_EQ("\r\n> ", tcp_exchange(fd.get(), kSubmit, "> "));
  EXPECT_EQ(kError, tcp_exchange(fd.get(), std::string(600, '0') + "\x1a", kError));
  EXPECT_TRUE(b.modem.sent().empty());
  EXPECT_EQ(kOk, tcp_exchange(fd.get(), "AT\r", kOk));
}

}  // namespace
