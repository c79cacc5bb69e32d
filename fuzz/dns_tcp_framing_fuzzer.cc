// Feeds the byte stream of a DNS-over-TCP connection, as a LAN client or an
// upstream resolver can send it, to the forwarder's framing: messages
// behind a two-byte length, read one after the other until the peer's end.
// Each message read is exactly the bytes its prefix announced; the stream
// ends with "EOF" when it stopped between messages and with an error
// naming a cut when it stopped inside one; the messages written again make
// the same stream.
//
// Input: the stream, closed after its last byte.

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ap/dns/socket.h"
#include "ap/dns/tcp.h"
#include "ap/vix/context.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace dns = quorvane::ap::dns;

using fuzzing::Check;

// Both ends of a stream; what is written to `in` is read from `out`.
struct Stream {
  Stream() {
    int fds[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                     fds) == 0);
    out = std::make_shared<dns::Socket>(fds[0]);
    in = std::make_shared<dns::Socket>(fds[1]);
  }
  void WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = write(in->fd(), bytes.data(), bytes.size());
      Check(n > 0);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    Check(shutdown(in->fd(), SHUT_WR) == 0);
  }
  // Takes in what has arrived so far.
  void Drain(std::string* bytes) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(out->fd(), buffer, sizeof(buffer));
      if (n <= 0) break;
      bytes->append(buffer, static_cast<size_t>(n));
    }
  }
  dns::Connection out;
  dns::Connection in;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stream fits a socket's buffer, so no write waits for a reader.
  if (size > 65536) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const quorvane::ap::vix::Context context =
      quorvane::ap::vix::Context::Background();
  dns::TcpProtocol tcp;

  Stream stream;
  stream.WriteAll(input);
  std::vector<std::string> messages;
  size_t offset = 0;
  std::string error;
  for (;;) {
    std::string message;
    dns::SocketAddress peer;
    error.clear();
    if (!tcp.Read(context, stream.out, &message, &peer, &error)) break;
    Check(offset + 2 + message.size() <= size);
    Check(static_cast<size_t>(data[offset] << 8 | data[offset + 1]) ==
          message.size());
    Check(input.substr(offset + 2, message.size()) == message);
    offset += 2 + message.size();
    messages.push_back(std::move(message));
  }
  if (offset == size) {
    Check(error == dns::kErrorEndOfInput);
  } else {
    Check(error == "unexpected EOF");
  }

  // Many small messages fill a socket's buffer sooner than their bytes
  // say: each is taken in before the next is written.
  Stream again;
  std::string rewritten;
  for (const std::string& message : messages) {
    size_t written = 0;
    Check(tcp.Write(context, again.in, dns::SocketAddress(), message, &written,
                    &error));
    Check(written == message.size() + 2);
    again.Drain(&rewritten);
  }
  Check(rewritten == input.substr(0, offset));
  return 0;
}
