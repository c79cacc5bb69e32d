// A connection to the audio server that plays whole buffers of signed 16-bit
// little-endian samples at 48 kHz on the board's internal speaker. Connected
// on first use and kept for later sounds.

#ifndef AP_DAEMONS_GLOWBOX_AUDIO_OUTPUT_H_
#define AP_DAEMONS_GLOWBOX_AUDIO_OUTPUT_H_

#include <string>

struct sonvere_client;

namespace quorvane {
namespace ap {

class AudioOutput {
 public:
  static constexpr unsigned kFrameRate = 48000;

  AudioOutput() = default;
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;
  ~AudioOutput();

  // Connects a client unless one is held: 0, or the library's error code
  // (no client is kept then, so the next call tries again).
  int Connect();
  // Plays |samples| with |channels| interleaved on the first internal
  // speaker; the library's result (0 on success). Needs a connection.
  int Play(const std::string& samples, unsigned channels);

 private:
  sonvere_client* client_ = nullptr;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_GLOWBOX_AUDIO_OUTPUT_H_
