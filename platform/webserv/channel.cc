#include "platform/webserv/channel.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include "platform/base/logging.h"

namespace webserv {

namespace {

constexpr uint32_t kHasDescriptor = 0x80000000u;
constexpr size_t kHeaderSize = sizeof(uint32_t);
// Descriptors one receive can carry; a frame brings at most one.
constexpr size_t kMaxDescriptorsPerRead = 16;
// Frames written with one call.
constexpr int kMaxFramesPerWrite = 64;
// Room a channel keeps for the next frames once a large one is handled.
constexpr size_t kKeptInputCapacity = 64 * 1024;

}  // namespace

FrameWriter::FrameWriter() : data_(kHeaderSize, '\0') {}

void FrameWriter::PutU32(uint32_t value) {
  data_.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void FrameWriter::PutU64(uint64_t value) {
  data_.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

void FrameWriter::PutBytes(const void* data, size_t size) {
  PutU32(static_cast<uint32_t>(size));
  if (size > 0) data_.append(static_cast<const char*>(data), size);
}

void FrameWriter::PutFields(const FieldList& fields) {
  PutU32(static_cast<uint32_t>(fields.size()));
  for (const auto& [name, value] : fields) {
    PutString(name);
    PutString(value);
  }
}

bool FrameReader::Take(size_t size, const uint8_t** data) {
  if (static_cast<size_t>(end_ - at_) < size) {
    at_ = end_;
    return false;
  }
  *data = at_;
  at_ += size;
  return true;
}

bool FrameReader::GetU32(uint32_t* value) {
  const uint8_t* data;
  if (!Take(sizeof(*value), &data)) return false;
  memcpy(value, data, sizeof(*value));
  return true;
}

bool FrameReader::GetU64(uint64_t* value) {
  const uint8_t* data;
  if (!Take(sizeof(*value), &data)) return false;
  memcpy(value, data, sizeof(*value));
  return true;
}

bool FrameReader::GetBytes(const uint8_t** data, size_t* size) {
  uint32_t length = 0;
  if (!GetU32(&length) || !Take(length, data)) return false;
  *size = length;
  return true;
}

bool FrameReader::GetString(std::string* text) {
  const uint8_t* data;
  size_t size;
  if (!GetBytes(&data, &size)) return false;
  text->assign(reinterpret_cast<const char*>(data), size);
  return true;
}

bool FrameReader::GetFields(FieldList* fields) {
  uint32_t count = 0;
  if (!GetU32(&count)) return false;
  fields->clear();
  // Each field takes at least its two lengths: a count the frame cannot
  // hold is refused before anything is reserved for it.
  if (count > static_cast<size_t>(end_ - at_) / (2 * sizeof(uint32_t))) {
    at_ = end_;
    return false;
  }
  fields->reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name, value;
    if (!GetString(&name) || !GetString(&value)) return false;
    fields->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool Channel::MakeSocketPair(base::ScopedFD* one, base::ScopedFD* other) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) !=
      0) {
    PLOG(ERROR) << "socketpair";
    return false;
  }
  one->reset(fds[0]);
  other->reset(fds[1]);
  return true;
}

Channel::Channel(base::ScopedFD socket, size_t max_frame_size,
                 FrameCallback on_frame, ClosedCallback on_closed)
    : socket_(std::move(socket)),
      max_frame_size_(max_frame_size),
      on_frame_(std::move(on_frame)),
      on_closed_(std::move(on_closed)) {
  read_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
      socket_.get(), true, base::MessageLoop::kRead,
      [weak = weak_factory_.GetWeakPtr()] {
        if (weak) weak->OnReadable();
      });
}

Channel::~Channel() {
  base::MessageLoop* loop = base::MessageLoop::current();
  if (!loop) return;
  if (read_watch_ != base::MessageLoop::kNullWatchId) {
    loop->CancelWatch(read_watch_);
  }
  if (write_watch_ != base::MessageLoop::kNullWatchId) {
    loop->CancelWatch(write_watch_);
  }
  DropOutput();
}

bool Channel::Send(FrameWriter* frame, int fd, BodyBudget::Hold hold) {
  if (!is_open()) return false;
  Outgoing outgoing;
  outgoing.data = std::move(frame->data_);
  frame->data_.assign(kHeaderSize, '\0');
  uint32_t header = static_cast<uint32_t>(outgoing.data.size() - kHeaderSize);
  if (fd >= 0) {
    outgoing.fd.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!outgoing.fd.is_valid()) {
      PLOG(ERROR) << "Cannot copy a descriptor for the channel";
      return false;
    }
    header |= kHasDescriptor;
  }
  memcpy(outgoing.data.data(), &header, sizeof(header));
  if (outgoing.data.size() > hold.bytes()) {
    hold.Grow(outgoing.data.size() - hold.bytes());
  }
  outgoing.hold = std::move(hold);
  output_.push_back(std::move(outgoing));
  if (!flush_posted_ && write_watch_ == base::MessageLoop::kNullWatchId) {
    flush_posted_ = true;
    base::MessageLoop::current()->PostTask([weak = weak_factory_.GetWeakPtr()] {
      if (!weak) return;
      weak->flush_posted_ = false;
      weak->Flush();
    });
  }
  return true;
}

void Channel::Flush() {
  while (is_open() && !output_.empty()) {
    // The frames up to the next one with a descriptor go in one call; a
    // descriptor goes with the first byte of its own frame.
    iovec iov[kMaxFramesPerWrite];
    int count = 0;
    for (Outgoing& item : output_) {
      if (count == kMaxFramesPerWrite) break;
      if (count > 0 && item.fd.is_valid() && item.offset == 0) break;
      iov[count].iov_base = item.data.data() + item.offset;
      iov[count].iov_len = item.data.size() - item.offset;
      ++count;
    }
    msghdr message = {};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    Outgoing& front = output_.front();
    if (front.fd.is_valid() && front.offset == 0) {
      message.msg_control = control;
      message.msg_controllen = sizeof(control);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      int fd = front.fd.get();
      memcpy(CMSG_DATA(header), &fd, sizeof(fd));
    }
    ssize_t sent = sendmsg(socket_.get(), &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (write_watch_ == base::MessageLoop::kNullWatchId) {
          write_watch_ = base::MessageLoop::current()->WatchFileDescriptor(
              socket_.get(), true, base::MessageLoop::kWrite,
              [weak = weak_factory_.GetWeakPtr()] {
                if (weak) weak->Flush();
              });
        }
        return;
      }
      PLOG(WARNING) << "Channel write failed";
      Close();
      return;
    }
    size_t left = static_cast<size_t>(sent);
    while (!output_.empty()) {
      Outgoing& item = output_.front();
      // The descriptor went with the first byte.
      if (left > 0) item.fd.reset();
      size_t rest = item.data.size() - item.offset;
      if (left < rest) {
        item.offset += left;
        break;
      }
      left -= rest;
      output_.pop_front();
    }
  }
  if (write_watch_ != base::MessageLoop::kNullWatchId) {
    base::MessageLoop::current()->CancelWatch(write_watch_);
    write_watch_ = base::MessageLoop::kNullWatchId;
  }
}

void Channel::OnReadable() {
  char buffer[16384];
  for (int reads = 0; reads < 16 && is_open(); ++reads) {
    iovec iov = {buffer, sizeof(buffer)};
    alignas(
        cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerRead)];
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t got = recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        continue;
      }
      size_t fds = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < fds; ++i) {
        int fd;
        memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(fd));
        received_fds_.emplace_back(fd);
      }
    }
    if (got <= 0 || (message.msg_flags & MSG_CTRUNC)) {
      if (got < 0) PLOG(WARNING) << "Channel read failed";
      Close();
      return;
    }
    // Whole frames are handed on from where they lie; only a partial one
    // is kept for the next read.
    const char* data = buffer;
    size_t size = static_cast<size_t>(got);
    if (!input_.empty()) {
      input_.append(buffer, size);
      data = input_.data();
      size = input_.size();
    }
    size_t used = 0;
    size_t partial_length = 0;
    base::WeakPtr<Channel> weak = weak_factory_.GetWeakPtr();
    while (size - used >= kHeaderSize) {
      uint32_t header;
      memcpy(&header, data + used, sizeof(header));
      size_t length = header & ~kHasDescriptor;
      if (length > max_frame_size_) {
        LOG(WARNING) << "Channel frame of " << length << " bytes refused";
        Close();
        return;
      }
      if (size - used - kHeaderSize < length) {
        partial_length = length;
        break;
      }
      base::ScopedFD fd;
      if (header & kHasDescriptor) {
        if (received_fds_.empty()) {
          LOG(WARNING) << "Channel frame without its descriptor";
          Close();
          return;
        }
        fd = std::move(received_fds_.front());
        received_fds_.pop_front();
      }
      FrameReader reader(
          reinterpret_cast<const uint8_t*>(data + used + kHeaderSize), length);
      used += kHeaderSize + length;
      on_frame_(&reader, std::move(fd));
      if (!weak || !is_open()) return;
    }
    if (data == buffer) {
      input_.assign(buffer + used, size - used);
    } else {
      input_.erase(0, used);
    }
    // A large frame is gathered in one block of its size, which goes once
    // the frame is handled: a channel does not keep the room of the
    // largest request it ever carried.
    if (partial_length > 0) {
      input_.reserve(kHeaderSize + partial_length);
    } else if (input_.capacity() > kKeptInputCapacity) {
      std::string(input_).swap(input_);
    }
    if (static_cast<size_t>(got) < sizeof(buffer)) return;
  }
}

void Channel::Close() {
  if (!is_open()) return;
  base::MessageLoop* loop = base::MessageLoop::current();
  if (read_watch_ != base::MessageLoop::kNullWatchId) {
    loop->CancelWatch(read_watch_);
    read_watch_ = base::MessageLoop::kNullWatchId;
  }
  if (write_watch_ != base::MessageLoop::kNullWatchId) {
    loop->CancelWatch(write_watch_);
    write_watch_ = base::MessageLoop::kNullWatchId;
  }
  socket_.reset();
  DropOutput();
  received_fds_.clear();
  input_.clear();
  if (on_closed_) on_closed_();
}

void Channel::DropOutput() { output_.clear(); }

}  // namespace webserv
