#ifndef PLATFORM_DBUS_FILE_DESCRIPTOR_H_
#define PLATFORM_DBUS_FILE_DESCRIPTOR_H_

namespace dbus {

// An owned file descriptor, as received in a message (type "h"). Closes the
// descriptor when destroyed unless it was released.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  int get() const { return fd_; }
  int value() const { return fd_; }
  bool is_valid() const { return fd_ >= 0; }

  // Hands the descriptor to the caller, who closes it.
  int release();
  // Closes the held descriptor and takes |fd|.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace dbus

#endif  // PLATFORM_DBUS_FILE_DESCRIPTOR_H_
