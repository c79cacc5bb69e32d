// The kept history of tapdrain: a fixed buffer that the newest bytes of the
// input overwrite, oldest first, shared by the task that reads the input,
// the task that hands the history to readers and the metrics task.

#ifndef AP_TAPDRAIN_RING_BUFFER_H_
#define AP_TAPDRAIN_RING_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvane {
namespace ap {
namespace tapdrain {

class RingBuffer {
 public:
  // Receives a piece of the history; its failures are the writer's own.
  using Writer = std::function<void(const uint8_t* data, size_t length)>;

  // A buffer of |size| bytes, or null when that much memory is not to be
  // had. The bytes are zero pages until the input reaches them, so a large
  // buffer costs memory only as it fills.
  static std::unique_ptr<RingBuffer> Create(size_t size);
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Stores |data|, overwriting the oldest bytes once the buffer is full. Of
  // a chunk longer than the buffer only what two passes over it hold is
  // stored; every byte still counts in TotalBytesWritten.
  void Append(const uint8_t* data, size_t length);
  // Hands the kept history to |writer|, oldest byte first, in at most two
  // pieces. Appends wait until it returns, so the history is one snapshot.
  void WriteTo(const Writer& writer);
  // Bytes appended since the start, stored or not.
  uint64_t TotalBytesWritten();

 private:
  RingBuffer(uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Copies what fits between offset_ and the end of the buffer, wrapping
  // offset_ when it reaches the end; returns the count copied.
  size_t CopyLocked(const uint8_t* data, size_t length);

  std::mutex mu_;
  uint8_t* const data_;
  const size_t size_;
  size_t offset_ = 0;          // Where the next byte goes.
  bool include_tail_ = false;  // Wrapped at least once.
  uint64_t total_bytes_written_ = 0;
};

}  // namespace tapdrain
}  // namespace ap
}  // namespace quorvane

#endif  // AP_TAPDRAIN_RING_BUFFER_H_
