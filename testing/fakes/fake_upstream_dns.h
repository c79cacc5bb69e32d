#ifndef TESTING_FAKES_FAKE_UPSTREAM_DNS_H_
#define TESTING_FAKES_FAKE_UPSTREAM_DNS_H_

#include <map>
#include <string>
#include <vector>

#include "platform/base/message_loop.h"
#include "testing/fakes/fake.h"

namespace aptest {

// The resolvers beyond the node ("upstream-dns"): a recursive DNS server
// over UDP and TCP on port 53 (AP_FAKE_UPSTREAM_DNS_PORT) of each IPv4
// address in AP_FAKE_UPSTREAM_DNS_ADDRESSES (comma-separated, default
// 127.0.0.2,127.0.0.3, the public resolvers the emulated node gives its DNS
// forwarder). Port 53 needs root (in the node's namespace it is). It
// answers from a small fixed zone:
//   example.com, www.example.com   A 203.0.113.10, AAAA 2001:db8::10
//   example.net                    A 203.0.113.20
// another type of those names has no answer (NOERROR), any other name is
// NXDOMAIN, and a message that is no single question gets FORMERR.
//
// Records one line per question: "TYPE NAME" (type as a number but for A,
// AAAA, MX, TXT, PTR, NS, SOA, CNAME, ANY), the name in lower case.
//
// Scripts, by "Query:NAME" or "Query":
//   "rcode:N"   that response code and no answer (2 SERVFAIL, 5 REFUSED)
//   "drop"      no answer at all (the asker times out)
class FakeUpstreamDns : public Fake {
 public:
  static constexpr char kName[] = "upstream-dns";
  static constexpr char kAddressesVariable[] = "AP_FAKE_UPSTREAM_DNS_ADDRESSES";
  static constexpr char kPortVariable[] = "AP_FAKE_UPSTREAM_DNS_PORT";

  explicit FakeUpstreamDns(FakeHost* host);
  ~FakeUpstreamDns() override;

  std::string name() const override { return kName; }
  // Listens; the bus is not used.
  bool Start(dbus::Bus* bus) override;

  // The answer to the DNS message |query|; empty for none at all.
  std::string Answer(const std::string& query);

 private:
  struct Stream {
    base::MessageLoop::WatchId watch = base::MessageLoop::kNullWatchId;
    std::string input;
  };

  bool Listen(const std::string& address, int port, int type);
  void OnDatagram(int fd);
  void OnAcceptable(int fd);
  void OnStreamReadable(int fd);
  void CloseStream(int fd);

  std::vector<int> sockets_;
  std::vector<base::MessageLoop::WatchId> watches_;
  std::map<int, Stream> streams_;
};

}  // namespace aptest

#endif  // TESTING_FAKES_FAKE_UPSTREAM_DNS_H_
