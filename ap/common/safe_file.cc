#include "ap/common/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/eintr_wrapper.h"
#include "platform/base/log_rate_limit.h"
#include "platform/base/logging.h"
#include "platform/base/rand_util.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {

namespace {

bool OwnedByUs(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == geteuid();
}

// Whether a directory's entries can be changed by others: one another user
// owns, or one its group or everyone may write.
bool IsShared(const struct stat& st) {
  return !OwnedByUs(st) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether only root or this user can rename or replace what a directory
// holds (or, when others can write it, it is sticky, as /tmp is).
bool IsSafeParent(const struct stat& st) {
  return S_ISDIR(st.st_mode) && OwnedByUs(st) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
          (st.st_mode & S_ISVTX) != 0);
}

base::ScopedFD OpenDirectoryAt(int directory_fd, const std::string& name) {
  return base::ScopedFD(
      HANDLE_EINTR(openat(directory_fd, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

// The refusals PrepareOwnDirectory has logged: callers try again at every
// tick, and one line says it until the directory can be used again.
class Refusals {
 public:
  static void Log(const base::FilePath& directory, const std::string& why) {
    std::lock_guard<std::mutex> lock(Get().mutex_);
    if (!Get().logged_.insert(directory.string()).second) return;
    LOG(ERROR) << "Not keeping files under " << directory << ": " << why;
  }
  static bool Logged(const base::FilePath& directory) {
    std::lock_guard<std::mutex> lock(Get().mutex_);
    return Get().logged_.count(directory.string()) != 0;
  }
  static void Clear(const base::FilePath& directory) {
    std::lock_guard<std::mutex> lock(Get().mutex_);
    if (Get().logged_.erase(directory.string()) == 0) return;
    LOG(INFO) << "Keeping files under " << directory << " again";
  }

 private:
  static Refusals& Get() {
    static Refusals* refusals = new Refusals;
    return *refusals;
  }
  std::mutex mutex_;
  std::set<std::string> logged_;
};

// What is removed of an entry replaced: others choose its size, and the
// daemon's loop waits while it goes. A tree larger than this (or deeper
// than base::kMaxDeleteDepth) is left where it was moved, under a name of
// its own; it is the planter's, so the rest stays as their own files.
constexpr size_t kMaxReplacedEntries = 1000;

// How long a directory whose replacement failed is left alone before it is
// tried again, first and at most: a failure costs nothing then, whatever
// the caller's tick.
constexpr std::chrono::seconds kFirstReplaceBackoff{10};
constexpr std::chrono::seconds kMaxReplaceBackoff{600};

// The directories whose replacement failed, and until when each is left
// alone.
class Backoffs {
 public:
  static bool Waiting(const std::string& directory) {
    std::lock_guard<std::mutex> lock(Get().mutex_);
    auto it = Get().entries_.find(directory);
    return it != Get().entries_.end() &&
           std::chrono::steady_clock::now() < it->second.until;
  }
  static void Failed(const std::string& directory) {
    std::lock_guard<std::mutex> lock(Get().mutex_);
    Entry& entry = Get().entries_[directory];
    entry.delay = entry.delay.count() == 0
                      ? kFirstReplaceBackoff
                      : std::min(entry.delay * 2, kMaxReplaceBackoff);
    entry.until = std::chrono::steady_clock::now() + entry.delay;
  }
  static void Clear(const std::string& directory) {
    std::lock_guard<std::mutex> lock(Get().mutex_);
    Get().entries_.erase(directory);
  }
  static void ClearAll() {
    std::lock_guard<std::mutex> lock(Get().mutex_);
    Get().entries_.clear();
  }

 private:
  struct Entry {
    std::chrono::seconds delay{0};
    std::chrono::steady_clock::time_point until;
  };
  static Backoffs& Get() {
    static Backoffs* backoffs = new Backoffs;
    return *backoffs;
  }
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Whether a failure was the file system's lack of room: space coming back
// ends it, whoever's entry is in the way, so it is tried again at the next
// tick rather than left alone for a while.
bool OutOfSpace(int error) { return error == ENOSPC || error == EDQUOT; }

// A private name beside |name| for what is moved out of its way.
std::string AsideName(const std::string& name) {
  return base::StringPrintf(
      ".%s.removed-%016llx", name.c_str(),
      static_cast<unsigned long long>(base::RandUint64()));
}

// Removes |aside|, what was moved out of the way of |name| in |parent_fd|,
// following no link and up to kMaxReplacedEntries; a larger tree stays
// under its private name, logged.
void RemoveMovedAside(int parent_fd, const std::string& aside,
                      const std::string& name) {
  if (!base::DeletePathRecursivelyAt(parent_fd, aside, kMaxReplacedEntries)) {
    LOG_LIMITED(WARNING) << "Left what was in the place of " << name << " as "
                         << aside
                         << ": more than is removed at once, or not "
                            "removable: "
                         << strerror(errno);
  }
}

// Replaces the entry |name| of |parent_fd| (another user's, a link, a file)
// by a new directory of ours. The new one is made under a private name and
// exchanged with what is in place in one rename, so the name is never free
// for someone else to take; what comes out is then removed by a walk that
// follows no link, up to kMaxReplacedEntries. Root may exchange another
// user's entry in a sticky directory; any other user fails here. The new
// directory, open, or none with |why| set, and |*lasting| when the same
// attempt would fail again.
base::ScopedFD ReplaceWithOwnDirectory(int parent_fd, const std::string& name,
                                       mode_t mode, std::string* why,
                                       bool* lasting) {
  std::string aside;
  int made = -1;
  for (int attempt = 0; attempt < 8 && made != 0; ++attempt) {
    aside = AsideName(name);
    made = mkdirat(parent_fd, aside.c_str(), mode);
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) {
    *lasting = !OutOfSpace(errno);
    *why = std::string("unable to make it: ") + strerror(errno);
    return base::ScopedFD();
  }
  base::ScopedFD fd = OpenDirectoryAt(parent_fd, aside);
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() ||
      fchmod(fd.get(), mode) != 0) {
    *why = std::string("unable to make it: ") + strerror(errno);
    unlinkat(parent_fd, aside.c_str(), AT_REMOVEDIR);
    return base::ScopedFD();
  }
  // Gone meanwhile, the new one takes the free name; made again first, the
  // exchange is tried again: whoever races it must win every round.
  int exchanged = -1, taken = -1;
  for (int attempt = 0; attempt < 8 && exchanged != 0 && taken != 0;
       ++attempt) {
    exchanged = renameat2(parent_fd, aside.c_str(), parent_fd, name.c_str(),
                          RENAME_EXCHANGE);
    if (exchanged == 0 || errno != ENOENT) break;
    taken = renameat2(parent_fd, aside.c_str(), parent_fd, name.c_str(),
                      RENAME_NOREPLACE);
    if (taken != 0 && errno != EEXIST) break;
  }
  if (taken == 0) return fd;
  if (exchanged != 0) {
    const int exchange_errno = errno;
    unlinkat(parent_fd, aside.c_str(), AT_REMOVEDIR);
    if (exchange_errno == ENOENT || exchange_errno == EEXIST) {
      *why = "another user made it again each time it was replaced";
    } else {
      // Trying again at the next tick would fail the same way.
      *lasting = !OutOfSpace(exchange_errno);
      *why = std::string(
                 "another user's entry is in its place, which this daemon "
                 "cannot move: ") +
             strerror(exchange_errno);
    }
    return base::ScopedFD();
  }
  RemoveMovedAside(parent_fd, aside, name);
  return fd;
}

// |name| of |parent_fd| as a directory only root or this user can change
// (|own|: this user's alone, made 0700 when its mode is wider), made when
// missing and replaced when it is not, or none with |why| set.
// |*replace_failed| is set when what is in its place could not be
// replaced, and trying again soon would fail the same way. |refused|: a
// refusal logged already says why it is tried again.
base::ScopedFD TrustedDirectoryAt(int parent_fd, const std::string& name,
                                  bool own, bool refused, std::string* why,
                                  bool* replace_failed) {
  const mode_t mode = own ? 0700 : 0755;
  base::ScopedFD fd = OpenDirectoryAt(parent_fd, name);
  if (!fd) {
    if (errno == ENOENT) {
      if (mkdirat(parent_fd, name.c_str(), mode) != 0 && errno != EEXIST) {
        *why = std::string("unable to make it: ") + strerror(errno);
        return base::ScopedFD();
      }
      fd = OpenDirectoryAt(parent_fd, name);
    } else if (errno != ELOOP && errno != ENOTDIR) {
      *why = std::string("unable to look at it: ") + strerror(errno);
      return base::ScopedFD();
    }
  }
  struct stat st;
  if (fd && fstat(fd.get(), &st) != 0) {
    *why = std::string("unable to look at it: ") + strerror(errno);
    return base::ScopedFD();
  }
  const bool trusted = fd && (own ? st.st_uid == geteuid() &&
                                        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0
                                  : IsSafeParent(st));
  if (!trusted) {
    if (!refused) {
      LOG_LIMITED(WARNING) << "Making " << name
                           << " again: it is not this daemon's own";
    }
    return ReplaceWithOwnDirectory(parent_fd, name, mode, why, replace_failed);
  }
  if (own && (st.st_mode & 07777) != 0700) {
    LOG(INFO) << "Making " << name << " private to this daemon";
    if (fchmod(fd.get(), 0700) != 0) {
      *why = std::string("unable to change its mode: ") + strerror(errno);
      return base::ScopedFD();
    }
  }
  return fd;
}

base::ScopedFD Open(const base::FilePath& path, bool assume_shared) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return base::ScopedFD();
  }
  std::string directory = path.parent_path().string();
  if (directory.empty()) directory = ".";
  // The directory as opened is the one checked and the one the name is
  // looked up in: swapping it afterwards changes nothing.
  // One reached through a link is taken as shared: whoever could change
  // the link could change what it leads to.
  bool through_link = false;
  base::ScopedFD directory_fd(HANDLE_EINTR(open(
      directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!directory_fd && (errno == ELOOP || errno == ENOTDIR)) {
    through_link = true;
    directory_fd.reset(HANDLE_EINTR(
        open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  }
  if (!directory_fd) return base::ScopedFD();
  struct stat st;
  if (fstat(directory_fd.get(), &st) != 0) return base::ScopedFD();
  const bool shared = assume_shared || through_link || IsShared(st);
  base::ScopedFD fd(HANDLE_EINTR(
      openat(directory_fd.get(), name.c_str(),
             O_RDONLY | O_NONBLOCK | O_CLOEXEC | (shared ? O_NOFOLLOW : 0))));
  if (!fd) return base::ScopedFD();
  if (fstat(fd.get(), &st) != 0) return base::ScopedFD();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return base::ScopedFD();
  }
  // A second link to a file in a shared directory may be anyone's: where
  // the kernel lets users link files they cannot read, a secret of root's.
  if (shared && (!OwnedByUs(st) || st.st_nlink > 1)) {
    errno = EPERM;
    return base::ScopedFD();
  }
  return fd;
}

}  // namespace

base::ScopedFD OpenFileSafely(const base::FilePath& path) {
  return Open(path, false);
}

base::ScopedFD OpenFileInSharedDirectory(const base::FilePath& path) {
  return Open(path, true);
}

bool ReadFileSafely(const base::FilePath& path, size_t max_size,
                    std::string* contents) {
  base::ScopedFD fd = OpenFileSafely(path);
  return fd &&
         base::ReadFromFileDescriptorWithMaxSize(fd.get(), contents, max_size);
}

bool ReadFileInSharedDirectory(const base::FilePath& path, size_t max_size,
                               std::string* contents) {
  base::ScopedFD fd = OpenFileInSharedDirectory(path);
  return fd &&
         base::ReadFromFileDescriptorWithMaxSize(fd.get(), contents, max_size);
}

bool PrepareOwnDirectory(const base::FilePath& directory) {
  // Replacing it failed a moment ago: trying again at every tick would
  // change nothing.
  if (Backoffs::Waiting(directory.string())) return false;
  const base::FilePath parent = directory.parent_path();
  const base::FilePath grandparent = parent.parent_path();
  if (!base::DirectoryExists(grandparent)) base::CreateDirectory(grandparent);
  std::string why;
  bool replace_failed = false;
  const bool refused = Refusals::Logged(directory);
  base::ScopedFD grandparent_fd(HANDLE_EINTR(open(
      grandparent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  struct stat st;
  base::ScopedFD parent_fd;
  if (!grandparent_fd || fstat(grandparent_fd.get(), &st) != 0) {
    why = std::string("unable to open ") + grandparent.string() + ": " +
          strerror(errno);
  } else if (!IsSafeParent(st)) {
    // Nothing under it can be trusted: not replaced, as it is not ours.
    why = "others can change what " + grandparent.string() + " holds";
  } else {
    parent_fd =
        TrustedDirectoryAt(grandparent_fd.get(), parent.filename().string(),
                           false, refused, &why, &replace_failed);
  }
  base::ScopedFD fd;
  if (parent_fd) {
    fd = TrustedDirectoryAt(parent_fd.get(), directory.filename().string(),
                            true, refused, &why, &replace_failed);
  }
  if (!fd) {
    if (replace_failed) Backoffs::Failed(directory.string());
    Refusals::Log(directory, why);
    return false;
  }
  Backoffs::Clear(directory.string());
  Refusals::Clear(directory);
  return true;
}

bool RemoveFromSharedDirectory(const base::FilePath& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  base::ScopedFD parent_fd(
      HANDLE_EINTR(open(path.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (!parent_fd) return errno == ENOENT;
  std::string aside;
  int moved = -1;
  for (int attempt = 0; attempt < 8 && moved != 0; ++attempt) {
    aside = AsideName(name);
    moved = renameat2(parent_fd.get(), name.c_str(), parent_fd.get(),
                      aside.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno != EEXIST) break;
  }
  if (moved != 0) return errno == ENOENT;
  RemoveMovedAside(parent_fd.get(), aside, name);
  return true;
}

void ResetReplaceBackoffsForTesting() { Backoffs::ClearAll(); }

}  // namespace ap
}  // namespace quorvane
