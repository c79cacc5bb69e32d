// Feeds arbitrary datagrams to both ends of the mesh presence protocol: the
// root's request check and the child's answer check, the latter with and
// without a group of its own. An accepted request carries the request
// cookie, an accepted answer the answer cookie and, when both sides name a
// group, the child's group; a refusal always says why.
//
// Input: one byte choosing the check (even: request; odd: answer, with
// the child in group "group-7" when bit 1 is set), then the datagram.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "ap/meshwatch/broadcast.h"
#include "fuzz/fuzz_check.h"

namespace {

using quorvane::ap::broadcast::Broadcast;

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace broadcast = quorvane::ap::broadcast;
  if (size == 0) return 0;
  // A datagram is never longer than a read takes.
  const std::string datagram(
      reinterpret_cast<const char*>(data + 1),
      std::min(size - 1, broadcast::kReceiveBufferSize));
  if (!(data[0] & 1)) {
    auto [request, error] = Broadcast("lo").ProcessRequest(datagram);
    if (!error) {
      Check(request.cookie() == broadcast::kRequestCookie);
    } else {
      Check(!error.message().empty());
    }
    return 0;
  }
  // A child with a group and one without, each configured once.
  static Broadcast* children[2] = {nullptr, nullptr};
  const int with_group = (data[0] & 2) ? 1 : 0;
  const std::string group = with_group ? "group-7" : "";
  if (!children[with_group]) {
    children[with_group] = new Broadcast("lo");
    children[with_group]->Configure({"1.2.3", "192.168.86.1", group});
  }
  auto [response, error] = children[with_group]->ProcessResponse(datagram);
  if (!error) {
    Check(response.cookie() == broadcast::kResponseCookie);
    Check(group.empty() || response.group_id().empty() ||
          response.group_id() == group);
  } else {
    Check(!error.message().empty());
  }
  return 0;
}
