#include "testing/small_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/base/file_util.h"
#include "platform/base/scoped_fd.h"

namespace aptest {

SmallDisk::SmallDisk(const base::FilePath& path) : path_(path) {
  mounted_ = base::CreateDirectory(path_) &&
             mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=512k") == 0;
}

SmallDisk::~SmallDisk() {
  if (mounted_) umount2(path_.c_str(), MNT_DETACH);
}

void SmallDisk::Fill() {
  base::ScopedFD fd(open((path_ / "filler").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.is_valid());
  const std::string page(4096, 'x');
  while (write(fd.get(), page.data(), page.size()) > 0) {
  }
  while (write(fd.get(), "x", 1) > 0) {
  }
}

void SmallDisk::Free() { ASSERT_TRUE(base::DeleteFile(path_ / "filler")); }

void SmallDisk::Leave(size_t bytes) {
  constexpr int64_t kPage = 4096;
  const base::FilePath filler = path_ / "filler";
  int64_t size = 0;
  ASSERT_TRUE(base::GetFileSize(filler, &size));
  // The file holds whole pages, its last one perhaps partly used.
  const int64_t held = (size + kPage - 1) / kPage;
  const int64_t pages = (static_cast<int64_t>(bytes) + kPage - 1) / kPage;
  const int64_t kept = std::max<int64_t>(0, held - pages) * kPage;
  ASSERT_EQ(0, truncate(filler.c_str(), kept));
}

void SmallDisk::FillEntries() {
  struct statvfs st;
  ASSERT_EQ(0, statvfs(path_.c_str(), &st));
  // tmpfs takes a count as low as the one in use.
  const std::string options =
      "nr_inodes=" + std::to_string(st.f_files - st.f_ffree);
  ASSERT_EQ(
      0, mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()));
}

void SmallDisk::FreeEntries() {
  ASSERT_EQ(
      0, mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, "nr_inodes=4096"));
}

}  // namespace aptest
