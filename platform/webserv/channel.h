// A direct connection between the router and one handler process: frames
// over a Unix stream socket pair, each with at most one descriptor beside
// it. Requests and answers travel here instead of through the bus daemon,
// which would otherwise handle every request twice.
//
// A frame is a 32-bit length (its top bit set when a descriptor travels
// with it) followed by that many bytes, which FrameWriter and FrameReader
// fill and read as fixed-size integers and length-prefixed byte strings.

#ifndef PLATFORM_WEBSERV_CHANNEL_H_
#define PLATFORM_WEBSERV_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/base/message_loop.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/weak_ptr.h"
#include "platform/webserv/body_budget.h"
#include "platform/webserv/wire.h"

namespace webserv {

class FrameWriter {
 public:
  FrameWriter();

  void PutU32(uint32_t value);
  void PutU64(uint64_t value);
  void PutBytes(const void* data, size_t size);
  void PutString(const std::string& text) {
    PutBytes(text.data(), text.size());
  }
  void PutFields(const FieldList& fields);

 private:
  friend class Channel;
  // Starts with room for the frame's length.
  std::string data_;
};

class FrameReader {
 public:
  FrameReader(const uint8_t* data, size_t size)
      : at_(data), end_(data + size) {}

  // Each is false, and leaves the reader at its end, when the frame holds
  // too little.
  bool GetU32(uint32_t* value);
  bool GetU64(uint64_t* value);
  // |*data| points into the frame, valid during the frame's callback.
  bool GetBytes(const uint8_t** data, size_t* size);
  bool GetString(std::string* text);
  bool GetFields(FieldList* fields);
  bool AtEnd() const { return at_ == end_; }

 private:
  bool Take(size_t size, const uint8_t** data);

  const uint8_t* at_;
  const uint8_t* end_;
};

class Channel {
 public:
  // Neither callback may destroy the channel; post a task for that.
  using FrameCallback =
      std::function<void(FrameReader* frame, base::ScopedFD fd)>;
  using ClosedCallback = std::function<void()>;

  // A connected, close-on-exec pair of sockets for two channel ends.
  static bool MakeSocketPair(base::ScopedFD* one, base::ScopedFD* other);

  // Serves |socket| on the current loop. A frame longer than
  // |max_frame_size|, or one that promises a descriptor that did not come,
  // closes the channel; |on_closed| runs once when it closes for any
  // reason other than destruction.
  Channel(base::ScopedFD socket, size_t max_frame_size, FrameCallback on_frame,
          ClosedCallback on_closed);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // Queues |frame| with a copy of |fd| beside it when that is valid. The
  // frames queued in one task leave together once it ends. False when the
  // channel is closed. Until it is written, the whole frame counts in
  // |hold| (which may already count part of it).
  bool Send(FrameWriter* frame, int fd = -1,
            BodyBudget::Hold hold = BodyBudget::Hold());

  bool is_open() const { return socket_.is_valid(); }
  base::WeakPtr<Channel> GetWeakPtr() { return weak_factory_.GetWeakPtr(); }
  void SetClosedCallback(ClosedCallback on_closed) {
    on_closed_ = std::move(on_closed);
  }

 private:
  struct Outgoing {
    std::string data;
    size_t offset = 0;
    base::ScopedFD fd;
    BodyBudget::Hold hold;
  };

  void OnReadable();
  void Flush();
  void Close();
  // Drops the frames not written yet.
  void DropOutput();

  base::ScopedFD socket_;
  size_t max_frame_size_;
  FrameCallback on_frame_;
  ClosedCallback on_closed_;
  base::MessageLoop::WatchId read_watch_ = base::MessageLoop::kNullWatchId;
  base::MessageLoop::WatchId write_watch_ = base::MessageLoop::kNullWatchId;
  bool flush_posted_ = false;
  std::string input_;
  std::deque<base::ScopedFD> received_fds_;
  std::deque<Outgoing> output_;

  base::WeakPtrFactory<Channel> weak_factory_{this};
};

}  // namespace webserv

#endif  // PLATFORM_WEBSERV_CHANNEL_H_
