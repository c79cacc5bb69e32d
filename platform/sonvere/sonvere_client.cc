#include "platform/sonvere/sonvere_client.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/file_util.h"
#include "platform/base/filesystem_root.h"

struct sonvere_client {
  base::FilePath server;
};

int sonvere_client_create_and_connect(sonvere_client** client) {
  base::FilePath server = base::RootedPath(kSonvereServerDirectory);
  std::error_code error;
  if (!std::filesystem::is_directory(server, error)) return -ECONNREFUSED;
  *client = new sonvere_client{std::move(server)};
  return 0;
}

void sonvere_client_destroy(sonvere_client* client) { delete client; }

int sonvere_client_get_first_output_device(sonvere_client* client,
                                           sonvere_device_type type) {
  if (client == nullptr) return -EINVAL;
  // The one speaker of the board.
  return type == SONVERE_DEVICE_INTERNAL_SPEAKER ? 0 : -ENODEV;
}

int sonvere_client_play_s16le(sonvere_client* client, int device,
                              const uint8_t* samples, size_t frames,
                              unsigned frame_rate, unsigned channels) {
  if (client == nullptr || device != 0 || (samples == nullptr && frames > 0) ||
      frame_rate == 0 || channels == 0) {
    return -EINVAL;
  }
  const std::string line =
      "play " + std::to_string(device) + " " + std::to_string(channels) + " " +
      std::to_string(frame_rate) + " " + std::to_string(frames) + "\n";
  const base::FilePath path = base::RootedPath(kSonverePlayedFile);
  const int fd = HANDLE_EINTR(
      open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd < 0) return -errno;
  const bool written = base::WriteFileDescriptor(fd, line);
  close(fd);
  return written ? 0 : -EIO;
}
