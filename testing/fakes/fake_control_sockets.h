#ifndef TESTING_FAKES_FAKE_CONTROL_SOCKETS_H_
#define TESTING_FAKES_FAKE_CONTROL_SOCKETS_H_

#include <map>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The control sockets of hostapd ("hostapd": /var/run/hostapd/wlan-2400mhz
// and wlan-5000mhz) or of wpa_supplicant ("wpa-supplicant":
// /var/run/wpa_supplicant/mesh-2400mhz and mesh-5000mhz), under the
// filesystem root: Unix datagram sockets that answer each command datagram
// with one reply datagram sent back to its sender.
//
// Records one line per command, "<interface> <command>". Answers:
//   ATTACH, DETACH   "OK\n" (the fake keeps the attached senders)
//   STATUS           the interface's status lines (hostapd: state, channel,
//                    secondary_channel, ieee80211ac, vht_oper_chwidth, the
//                    centre indexes); value "STATUS:<interface>" replaces
//                    them when set
//   CHAN_SWITCH      "OK\n" and the status follows the new channel; "FAIL\n"
//                    for arguments hostapd would refuse
//   STA-FIRST        value "STA-FIRST:<interface>" (default: an empty
//                    datagram, no station)
//   PING             "PONG\n"; anything else "UNKNOWN COMMAND\n"
// Scripts, by "<first word>:<interface>" or "<first word>":
//   "reply:TEXT"  TEXT instead of the answer (\n in TEXT is a line feed)
//   "noreply"     no answer
//   "event:TEXT"  the event "<3>TEXT" to the sender first, then the answer
//   "delay:MS"    the answer MS milliseconds later
//   "vanish"      the socket is closed and removed; no answer
//   "once:..."    as for every fake
// Values use \n for line feeds too.
//
// Test methods on kControlPathPrefix + "hostapd" (or "wpa_supplicant"),
// interface kControlInterface, each taking texts:
//   Send(interface, datagram)  the datagram (\n unescaped) to every sender
//                              attached to the interface, as an event line
//                              is sent: the test writes the "<3>" itself
//   Vanish(interface)          the socket is closed and removed, as when
//                              the daemon stops; attached senders are
//                              forgotten
//   Appear(interface)          the socket is made again
class FakeControlSockets : public Fake {
 public:
  static constexpr char kHostapdName[] = "hostapd";
  static constexpr char kWpaSupplicantName[] = "wpa-supplicant";
  static constexpr char kHostapdDirectory[] = "/var/run/hostapd";
  static constexpr char kWpaSupplicantDirectory[] = "/var/run/wpa_supplicant";
  static constexpr char kControlPathPrefix[] =
      "/org/quorvane/ap/Testing/ControlSockets/";
  static constexpr char kControlInterface[] =
      "org.quorvane.ap.Testing.ControlSockets";

  FakeControlSockets(FakeHost* host, std::string name, std::string directory,
                     std::vector<std::string> interfaces);
  ~FakeControlSockets() override;

  std::string name() const override { return name_; }
  // Without a bus (a fake inside a test's own process) the test methods
  // are only the C++ ones below.
  bool Start(dbus::Bus* bus) override;

  // The test methods. Each is false for an interface the fake does not
  // serve (or, for Appear, a socket that can't be made).
  bool SendToAttached(const std::string& interface_name,
                      const std::string& datagram);
  bool Vanish(const std::string& interface_name);
  bool Appear(const std::string& interface_name);
  // How many senders are attached to |interface_name| now.
  size_t AttachedCount(const std::string& interface_name) const;

 private:
  struct Socket {
    std::string path;
    int fd = -1;
    base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
    std::string status;
    std::vector<std::string> attached;  // Sender addresses.
  };

  bool Open(const std::string& interface_name);
  void OnReadable(const std::string& interface_name);
  // The normal answer to |command|; false for none.
  bool Answer(const std::string& interface_name, const std::string& command,
              const std::string& sender, std::string* reply);
  void SendTo(const std::string& interface_name, const std::string& address,
              const std::string& datagram);
  // Closes and removes the socket; the interface stays known.
  void Remove(const std::string& interface_name);
  void HandleControl(dbus::MethodCall* call,
                     dbus::ExportedObject::ResponseSender sender);

  const std::string name_;
  const std::string directory_;
  std::map<std::string, Socket> sockets_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_CONTROL_SOCKETS_H_
