// Feeds datagrams as the kernel's netlink sockets deliver them, split into
// messages at each header's length as the generic netlink and rtnetlink
// readers split them, to the decoders of both: the generic netlink factory
// (errors, done, the controller, nl80211 and unknown types) and the
// rtnetlink message (links, addresses, routes, neighbours). Every message
// that decodes is encoded again; that encoding decodes, and encodes to the
// same bytes: a decoded message carries nothing it cannot say again.
//
// Input: the datagram.

#include <linux/netlink.h>
#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_check.h"
#include "fuzz/quiet_logging.h"
#include "platform/kestro/byte_string.h"
#include "platform/kestro/netlink_message.h"
#include "platform/kestro/nl80211_message.h"
#include "platform/kestro/rtnl_message.h"

namespace {

// The family id nl80211 has on the fuzzing machine's kernel, as the
// manager would resolve it.
constexpr uint16_t kNl80211Family = 0x1c;

using fuzzing::Check;

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    kestro::Nl80211Message::SetMessageType(kNl80211Family);
    factory.AddFactoryMethod(kNl80211Family,
                             &kestro::Nl80211Message::CreateMessage);
  }
  kestro::NetlinkMessageFactory factory;
};

bool SameBytes(const kestro::ByteString& a, const kestro::ByteString& b) {
  return a.GetLength() == b.GetLength() &&
         (a.GetLength() == 0 ||
          memcmp(a.GetConstData(), b.GetConstData(), a.GetLength()) == 0);
}

void CheckGeneric(const Fixture& fixture, const kestro::ByteString& packet) {
  std::unique_ptr<kestro::NetlinkMessage> message =
      fixture.factory.CreateMessage(packet);
  if (!message) return;
  message->ToString();
  // An error's extended text is found behind the failed request, whose
  // copy an encoding leaves out: errors keep only their errno.
  const bool is_error =
      message->message_type() == kestro::ErrorAckMessage::kMessageType;
  const uint32_t sequence = message->sequence_number();
  const kestro::ByteString encoded = message->Encode(sequence);
  if (encoded.GetLength() == 0) return;
  std::unique_ptr<kestro::NetlinkMessage> again =
      fixture.factory.CreateMessage(encoded);
  Check(again != nullptr);
  Check(again->message_type() == message->message_type() &&
        again->flags() == message->flags() &&
        again->sequence_number() == sequence);
  if (is_error) {
    Check(static_cast<kestro::ErrorAckMessage*>(again.get())->error() ==
          static_cast<kestro::ErrorAckMessage*>(message.get())->error());
    return;
  }
  Check(SameBytes(again->Encode(sequence), encoded));
}

void CheckRoute(const kestro::ByteString& packet) {
  kestro::RTNLMessage message;
  if (!message.Decode(packet)) return;
  message.ToString();
  message.GetInterfaceName();
  const kestro::ByteString encoded = message.Encode();
  if (encoded.GetLength() == 0) return;
  kestro::RTNLMessage again;
  Check(again.Decode(encoded));
  Check(again.type() == message.type() && again.mode() == message.mode() &&
        again.interface_index() == message.interface_index() &&
        again.family() == message.family() &&
        again.attributes().size() == message.attributes().size());
  Check(SameBytes(again.Encode(), encoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  const kestro::ByteString datagram(data, size);
  size_t offset = 0;
  size_t messages = 0;
  while (offset + NLMSG_HDRLEN <= datagram.GetLength()) {
    const kestro::ByteString rest =
        datagram.GetSubstring(offset, datagram.GetLength() - offset);
    struct nlmsghdr header;
    if (!kestro::NetlinkMessage::PeekHeader(rest, &header)) break;
    Check(header.nlmsg_len >= NLMSG_HDRLEN &&
          header.nlmsg_len <= rest.GetLength());
    const kestro::ByteString packet = rest.GetSubstring(0, header.nlmsg_len);
    CheckGeneric(*fixture, packet);
    CheckRoute(packet);
    offset += NLMSG_ALIGN(header.nlmsg_len);
    ++messages;
  }
  // Each message takes a header's room at least: the split always ends.
  Check(messages <= size / NLMSG_HDRLEN);
  return 0;
}
