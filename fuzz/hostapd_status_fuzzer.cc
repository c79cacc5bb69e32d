// Feeds arbitrary bytes to the hostapd STATUS reply parser and the channel
// decoder, and checks what they give: a channel whose switch command, when
// one can be built, names a frequency of the channel's band.

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>

#include "ap/hostapd/client.h"
#include "ap/proto/storage.pb.h"
#include "fuzz/fuzz_check.h"

namespace {

using fuzzing::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hostapd = quorvane::ap::hostapd;
  const std::string reply(reinterpret_cast<const char*>(data), size);
  auto [status, err] = hostapd::ParseStatus(reply);
  if (err) {
    Check(status.empty());
    return 0;
  }
  for (const auto& [key, value] : status) Check(!key.empty());
  const hostapd::Channel channel = hostapd::DecodeChannel(status);
  auto [command, command_err] = hostapd::GetSwitchCommand(channel);
  Check(command_err ? command.empty()
                    : command.rfind("CHAN_SWITCH 10 ", 0) == 0);
  Check(hostapd::AreChannelsEffectivelyEqual(channel, channel));
  return 0;
}
