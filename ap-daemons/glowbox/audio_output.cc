#include "ap-daemons/glowbox/audio_output.h"

#include <errno.h>

#include <cstdint>

#include "platform/sonvere/sonvere_client.h"

namespace quorvane {
namespace ap {

AudioOutput::~AudioOutput() {
  if (client_ != nullptr) sonvere_client_destroy(client_);
}

int AudioOutput::Connect() {
  if (client_ != nullptr) return 0;
  sonvere_client* client = nullptr;
  const int result = sonvere_client_create_and_connect(&client);
  if (result == 0) client_ = client;
  return result;
}

int AudioOutput::Play(const std::string& samples, unsigned channels) {
  if (client_ == nullptr || channels == 0) return -EINVAL;
  const int device = sonvere_client_get_first_output_device(
      client_, SONVERE_DEVICE_INTERNAL_SPEAKER);
  const size_t frames = samples.size() / (2 * channels);
  return sonvere_client_play_s16le(
      client_, device, reinterpret_cast<const uint8_t*>(samples.data()), frames,
      kFrameRate, channels);
}

}  // namespace ap
}  // namespace quorvane
