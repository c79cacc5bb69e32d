// The audio server's client library, as this machine offers it: the server
// is "running" while the directory kSonvereServerDirectory exists under the
// filesystem root, and each played buffer is appended as one line
// "play DEVICE CHANNELS RATE FRAMES" to kSonverePlayedFile there.

#ifndef PLATFORM_SONVERE_SONVERE_CLIENT_H_
#define PLATFORM_SONVERE_SONVERE_CLIENT_H_

#include <cstddef>
#include <cstdint>

constexpr char kSonvereServerDirectory[] = "/var/run/sonvere";
constexpr char kSonverePlayedFile[] = "/var/run/sonvere/played";

struct sonvere_client;

// Device types of sonvere_client_get_first_output_device.
enum sonvere_device_type {
  SONVERE_DEVICE_INTERNAL_SPEAKER = 1,
  SONVERE_DEVICE_HEADPHONE = 2,
};

// Connects a new client; 0 and *client set on success, otherwise a negative
// errno (-ECONNREFUSED when no server runs).
int sonvere_client_create_and_connect(sonvere_client** client);
void sonvere_client_destroy(sonvere_client* client);
// The index of the server's first output device of |type|, or a negative
// errno.
int sonvere_client_get_first_output_device(sonvere_client* client,
                                           sonvere_device_type type);
// Plays |frames| frames of signed 16-bit little-endian samples, |channels|
// interleaved, at |frame_rate| on output device |device|. 0 on success,
// otherwise a negative errno.
int sonvere_client_play_s16le(sonvere_client* client, int device,
                              const uint8_t* samples, size_t frames,
                              unsigned frame_rate, unsigned channels);

#endif  // PLATFORM_SONVERE_SONVERE_CLIENT_H_
