#ifndef TESTING_SMALL_DISK_H_
#define TESTING_SMALL_DISK_H_

#include <cstddef>

#include "platform/base/file_util.h"

namespace aptest {

// A small tmpfs that a test can fill up, as a full flash would be; gone with
// the object. Needs root (CI runs as root): a test that finds it unmounted
// skips with AP_SKIP_WITHOUT_PRIVILEGE (testing/privileged.h).
class SmallDisk {
 public:
  explicit SmallDisk(const base::FilePath& path);
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk();

  bool mounted() const { return mounted_; }
  const base::FilePath& path() const { return path_; }

  // Writes until the disk has no byte left.
  void Fill();
  // Frees what Fill took.
  void Free();
  // Frees |bytes| of what Fill took (whole pages of 4 KiB, rounded up), so
  // that a write that small still fits and a larger one does not.
  void Leave(size_t bytes);
  // Leaves no room for another file or directory, whatever bytes are left,
  // as a disk out of inodes; FreeEntries makes room again.
  void FillEntries();
  void FreeEntries();

 private:
  const base::FilePath path_;
  bool mounted_ = false;
};

}  // namespace aptest

#endif  // TESTING_SMALL_DISK_H_
