// What the safe open takes and refuses, in a directory of our own and in
// one anyone can write.

#include "ap/common/safe_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "testing/privileged.h"
#include "testing/small_disk.h"

namespace quorvane {
namespace ap {
namespace {

class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetReplaceBackoffsForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    own_ = temp_.GetPath() / "own";
    shared_ = temp_.GetPath() / "shared";
    ASSERT_TRUE(base::CreateDirectory(own_));
    ASSERT_TRUE(base::CreateDirectory(shared_));
    // As /tmp is.
    ASSERT_EQ(0, chmod(shared_.c_str(), 01777));
    secret_ = temp_.GetPath() / "secret";
    ASSERT_TRUE(base::WriteFile(secret_, "refresh-token\n", 0600));
  }

  base::ScopedTempDir temp_;
  base::FilePath own_, shared_, secret_;
};

TEST_F(SafeFileTest, TakesRegularFilesAndLinksOnlyWhereOthersCannotWrite) {
  const base::FilePath group = temp_.GetPath() / "group";
  ASSERT_TRUE(base::CreateDirectory(group));
  ASSERT_EQ(0, chmod(group.c_str(), 0770));
  const base::FilePath via_link = temp_.GetPath() / "via_link";
  ASSERT_EQ(0, symlink(own_.c_str(), via_link.c_str()));
  const struct {
    const char* name;
    base::FilePath directory;
    bool shared;
  } kDirectories[] = {
      {"private", own_, false},
      {"anyone may write, sticky", shared_, true},
      {"its group may write", group, true},
      {"reached through a link", via_link, true},
  };
  for (const auto& d : kDirectories) {
    SCOPED_TRACE(d.name);
    const base::FilePath& directory = d.directory;
    const base::FilePath file = directory / "file";
    ASSERT_TRUE(base::WriteFile(file, "fwid=1\n"));
    std::string contents;
    EXPECT_TRUE(ReadFileSafely(file, 64, &contents));
    EXPECT_EQ("fwid=1\n", contents);
    // Larger than the caller expects.
    EXPECT_FALSE(ReadFileSafely(file, 6, &contents));

    const base::FilePath link = directory / "link";
    base::DeleteFile(link);
    ASSERT_EQ(0, symlink(secret_.c_str(), link.c_str()));
    EXPECT_EQ(!d.shared, ReadFileSafely(link, 64, &contents));
    if (d.shared) EXPECT_EQ(ELOOP, errno);
    // A second name of a file may be anyone's where others can write, as
    // where the kernel lets a user link root's secret there.
    const base::FilePath hard_link = directory / "hard_link";
    base::DeleteFile(hard_link);
    ASSERT_EQ(0, ::link(secret_.c_str(), hard_link.c_str()));
    EXPECT_EQ(!d.shared, ReadFileSafely(hard_link, 64, &contents));
    // A file that belongs in /tmp is taken as there wherever it lies.
    EXPECT_FALSE(OpenFileInSharedDirectory(link));
    EXPECT_FALSE(OpenFileInSharedDirectory(hard_link));
    EXPECT_TRUE(OpenFileInSharedDirectory(file));
    ASSERT_TRUE(base::DeleteFile(hard_link));

    // Nobody writes to it: opening it for reading would wait forever.
    const base::FilePath fifo = directory / "fifo";
    base::DeleteFile(fifo);
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
    EXPECT_FALSE(OpenFileSafely(fifo));
    EXPECT_FALSE(OpenFileSafely(directory));
    EXPECT_FALSE(OpenFileSafely(directory / "missing"));
  }
}

// What PrepareOwnDirectory does with what it finds in the place of the
// directory and of its parent: every case ends with a directory of ours,
// empty, 0700, and nothing outside it touched.
TEST_F(SafeFileTest, PrepareOwnDirectoryReplacesWhatIsNotOurs) {
  const base::FilePath outside = temp_.GetPath() / "outside";
  ASSERT_TRUE(base::CreateDirectory(outside));
  ASSERT_TRUE(base::WriteFile(outside / "kept", "x"));
  const struct {
    const char* name;
    // Makes what is in the place of |shared_|/ap/monitor before the call.
    std::function<void(const base::FilePath& ap)> plant;
  } kCases[] = {
      {"missing", [](const base::FilePath&) {}},
      {"ours, wider",
       [](const base::FilePath& ap) {
         ASSERT_TRUE(base::CreateDirectory(ap / "monitor"));
         ASSERT_EQ(0, chmod((ap / "monitor").c_str(), 0755));
       }},
      {"anyone may write, with a link out and a tree",
       [&outside](const base::FilePath& ap) {
         const base::FilePath monitor = ap / "monitor";
         ASSERT_TRUE(base::CreateDirectory(monitor / "a" / "b"));
         ASSERT_EQ(0,
                   symlink(outside.c_str(), (monitor / "a" / "out").c_str()));
         ASSERT_TRUE(base::WriteFile(monitor / "a" / "b" / "f", "x"));
         ASSERT_EQ(0, chmod(monitor.c_str(), 0777));
       }},
      {"a link",
       [&outside](const base::FilePath& ap) {
         ASSERT_TRUE(base::CreateDirectory(ap));
         ASSERT_EQ(0, symlink(outside.c_str(), (ap / "monitor").c_str()));
       }},
      {"a file",
       [](const base::FilePath& ap) {
         ASSERT_TRUE(base::CreateDirectory(ap));
         ASSERT_TRUE(base::WriteFile(ap / "monitor", "x"));
       }},
      // Its parent: in a sticky directory it is replaced the same way.
      {"parent anyone may write",
       [](const base::FilePath& ap) {
         ASSERT_TRUE(base::CreateDirectory(ap / "monitor"));
         ASSERT_TRUE(base::WriteFile(ap / "monitor" / "counters", "x"));
         ASSERT_EQ(0, chmod(ap.c_str(), 0777));
       }},
      {"parent a link",
       [&outside](const base::FilePath& ap) {
         ASSERT_EQ(0, symlink(outside.c_str(), ap.c_str()));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::FilePath ap = shared_ / "ap";
    c.plant(ap);
    ASSERT_TRUE(PrepareOwnDirectory(ap / "monitor"));
    struct stat st;
    ASSERT_EQ(0, lstat((ap / "monitor").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
    ASSERT_EQ(0, lstat(ap.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH));
    std::vector<base::FilePath> entries;
    ASSERT_TRUE(base::ListDirectory(ap / "monitor", &entries));
    EXPECT_TRUE(entries.empty());
    // Nothing left aside, nothing outside removed.
    ASSERT_TRUE(base::ListDirectory(ap, &entries));
    EXPECT_EQ(1u, entries.size());
    ASSERT_TRUE(base::ListDirectory(shared_, &entries));
    EXPECT_EQ(1u, entries.size());
    EXPECT_TRUE(base::PathExists(outside / "kept"));
    ASSERT_TRUE(base::DeletePathRecursively(ap));
  }
}

// Where nothing can be trusted (the parent's parent may be changed by
// anyone), nothing is made, and one line says so however often it is
// asked, until the directory can be used again.
TEST_F(SafeFileTest, PrepareOwnDirectoryLogsARefusalOnce) {
  const base::FilePath open = temp_.GetPath() / "open";
  ASSERT_TRUE(base::CreateDirectory(open));
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  const base::FilePath directory = open / "ap" / "monitor";
  logging::ScopedLogCapture log;
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_FALSE(PrepareOwnDirectory(directory));
  }
  EXPECT_FALSE(base::PathExists(open / "ap"));
  size_t lines = 0;
  for (const auto& record : log.records()) {
    lines += record.message.find(directory.string()) != std::string::npos;
  }
  EXPECT_EQ(1u, lines);
  ASSERT_EQ(0, chmod(open.c_str(), 01777));
  EXPECT_TRUE(PrepareOwnDirectory(directory));
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  log.Clear();
  EXPECT_FALSE(PrepareOwnDirectory(directory));
  EXPECT_TRUE(log.Contains(directory.string()));
}

TEST_F(SafeFileTest, TakesOnlyFilesOfRootOrOursWhereOthersCanWrite) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("needs root to give a file to another user");
  }
  for (const base::FilePath& directory : {own_, shared_}) {
    SCOPED_TRACE(directory.string());
    const base::FilePath file = directory / "planted";
    ASSERT_TRUE(base::WriteFile(file, "fwid=planted\n", 0644));
    ASSERT_EQ(0, chown(file.c_str(), 65534, 65534));
    std::string contents;
    EXPECT_EQ(directory == own_, ReadFileSafely(file, 64, &contents));
  }
  // A directory another user owns is theirs to change, whatever its mode.
  const base::FilePath theirs = temp_.GetPath() / "theirs";
  ASSERT_TRUE(base::CreateDirectory(theirs));
  ASSERT_EQ(0, chown(theirs.c_str(), 65534, 65534));
  ASSERT_EQ(0, symlink(secret_.c_str(), (theirs / "link").c_str()));
  EXPECT_FALSE(OpenFileSafely(theirs / "link"));

  // Another user's directory in the place of the parent, in a sticky one:
  // root may move it aside, and does.
  const base::FilePath ap = shared_ / "ap";
  ASSERT_TRUE(base::CreateDirectory(ap / "monitor"));
  ASSERT_EQ(0, chown((ap / "monitor").c_str(), 65534, 65534));
  ASSERT_EQ(0, chown(ap.c_str(), 65534, 65534));
  ASSERT_TRUE(PrepareOwnDirectory(ap / "monitor"));
  struct stat st;
  ASSERT_EQ(0, lstat(ap.c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);
  ASSERT_EQ(0, lstat((ap / "monitor").c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);
}

// Makes |directory| again, open to all, the moment its name is moved away
// or removed from |parent|, as a local user racing the daemon does, until
// the test ends.
class Replanter {
 public:
  Replanter(const base::FilePath& parent, const base::FilePath& directory)
      : directory_(directory) {
    inotify_ = inotify_init1(IN_CLOEXEC);
    EXPECT_GE(inotify_, 0);
    EXPECT_GE(
        inotify_add_watch(inotify_, parent.c_str(), IN_MOVED_FROM | IN_DELETE),
        0);
    EXPECT_EQ(0, pipe2(stop_, O_CLOEXEC));
    thread_ = std::thread([this] { Run(); });
  }
  ~Replanter() {
    EXPECT_EQ(1, write(stop_[1], "x", 1));
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(inotify_);
  }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      alignas(inotify_event) char buffer[4096];
      if (read(inotify_, buffer, sizeof(buffer)) <= 0) continue;
      if (mkdir(directory_.c_str(), 0777) == 0) {
        chmod(directory_.c_str(), 0777);
      }
    }
  }

  const base::FilePath directory_;
  int inotify_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

// Another user's /tmp/ap, with a large tree and one deeper than the walk
// goes, made again the moment its name is free: the daemon's directory is
// in place from the first tick on, the files it keeps there survive the
// next ticks, and at most one tree is left aside.
TEST_F(SafeFileTest, PrepareOwnDirectoryLeavesNoMomentToPlantItAgain) {
  const base::FilePath ap = shared_ / "ap";
  ASSERT_TRUE(base::CreateDirectory(ap));
  for (int i = 0; i < 600; ++i) {
    ASSERT_TRUE(base::WriteFile(ap / ("f" + std::to_string(i)), ""));
  }
  base::FilePath deep = ap;
  for (int level = 0; level < base::kMaxDeleteDepth + 4; ++level) {
    deep = deep / "d";
    ASSERT_EQ(0, mkdir(deep.c_str(), 0755));
  }
  ASSERT_EQ(0, chmod(ap.c_str(), 0777));
  const base::FilePath counters = ap / "monitor" / "counters";
  {
    Replanter replanter(shared_, ap);
    ASSERT_TRUE(PrepareOwnDirectory(ap / "monitor"));
    ASSERT_TRUE(base::WriteFile(counters, "00:11:22:33:44:55=1,2\n"));
    for (int tick = 0; tick < 3; ++tick) {
      SCOPED_TRACE(tick);
      EXPECT_TRUE(PrepareOwnDirectory(ap / "monitor"));
      EXPECT_TRUE(base::PathExists(counters));
    }
  }
  struct stat st;
  ASSERT_EQ(0, lstat(ap.c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);
  EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH));
  // The daemon's directory and what was too deep to remove.
  std::vector<base::FilePath> entries;
  ASSERT_TRUE(base::ListDirectory(shared_, &entries));
  EXPECT_EQ(2u, entries.size());
  for (const base::FilePath& entry : entries) {
    if (entry.filename() == "ap") continue;
    // Cleared as far as the walk goes: the chain is what is left.
    std::vector<base::FilePath> left;
    ASSERT_TRUE(base::ListDirectory(entry, &left));
    EXPECT_EQ(1u, left.size());
    // Too deep for the walk: taken apart from below.
    std::string chain = entry.string();
    for (int level = 0; level < base::kMaxDeleteDepth + 4; ++level) {
      chain += "/d";
    }
    while (chain.size() > entry.string().size()) {
      rmdir(chain.c_str());
      chain.resize(chain.rfind('/'));
    }
    rmdir(entry.c_str());
  }
}

// A user who cannot move what another user left in the place of the
// directory is refused; the next ticks do not try again for a while, even
// once the way is clear, and then do.
TEST_F(SafeFileTest, PrepareOwnDirectoryBacksOffAfterAFailedReplacement) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("needs root to act as two other users");
  }
  ASSERT_EQ(0, chmod(temp_.GetPath().c_str(), 0755));
  const base::FilePath ap = shared_ / "ap";
  ASSERT_TRUE(base::CreateDirectory(ap));
  ASSERT_EQ(0, chown(ap.c_str(), 65533, 65533));
  int to_parent[2], to_child[2];
  ASSERT_EQ(0, pipe(to_parent));
  ASSERT_EQ(0, pipe(to_child));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    if (PrepareOwnDirectory(ap / "monitor")) ++failures;
    char byte = 0;
    if (write(to_parent[1], &byte, 1) != 1 || read(to_child[0], &byte, 1) != 1)
      _exit(101);
    // The way is clear now, but the backoff holds.
    if (PrepareOwnDirectory(ap / "monitor")) ++failures;
    ResetReplaceBackoffsForTesting();
    if (!PrepareOwnDirectory(ap / "monitor")) ++failures;
    _exit(failures);
  }
  char byte = 0;
  ASSERT_EQ(1, read(to_parent[0], &byte, 1));
  // Nothing of the refused attempt is left beside it.
  std::vector<base::FilePath> entries;
  ASSERT_TRUE(base::ListDirectory(shared_, &entries));
  EXPECT_EQ(1u, entries.size());
  ASSERT_TRUE(base::DeletePathRecursively(ap));
  ASSERT_EQ(1, write(to_child[1], &byte, 1));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) {
    close(fd);
  }
  struct stat st;
  ASSERT_EQ(0, lstat((ap / "monitor").c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  ASSERT_TRUE(base::DeletePathRecursively(ap));
}

// A replacement that failed because /tmp was full is tried again at the
// next call, not left alone for a while: the daemon has its files back as
// soon as there is room, however long /tmp was full.
TEST_F(SafeFileTest, PrepareOwnDirectoryTriesAgainOnceThereIsRoom) {
  if (!aptest::CanChangeOwners()) {
    AP_SKIP_WITHOUT_PRIVILEGE("needs root to mount a disk and chown");
  }
  aptest::SmallDisk tmp(temp_.GetPath() / "tmp");
  ASSERT_TRUE(tmp.mounted());
  const base::FilePath ap = tmp.path() / "ap";
  ASSERT_TRUE(base::CreateDirectory(ap));
  ASSERT_EQ(0, chown(ap.c_str(), 65534, 65534));
  ASSERT_NO_FATAL_FAILURE(tmp.FillEntries());
  logging::ScopedLogCapture log;
  for (int tick = 0; tick < 3; ++tick) {
    EXPECT_FALSE(PrepareOwnDirectory(ap / "monitor"));
  }
  // What is done and why, once, however many ticks try again.
  std::vector<std::string> lines;
  for (const auto& record : log.records()) lines.push_back(record.message);
  EXPECT_EQ(2u, lines.size()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(log.Contains("No space left on device"));
  ASSERT_NO_FATAL_FAILURE(tmp.FreeEntries());
  EXPECT_TRUE(PrepareOwnDirectory(ap / "monitor"));
  EXPECT_TRUE(log.Contains("Keeping files under"));
  struct stat st;
  ASSERT_EQ(0, lstat(ap.c_str(), &st));
  EXPECT_EQ(geteuid(), st.st_uid);
  // What was in the way is gone too.
  std::vector<base::FilePath> entries;
  ASSERT_TRUE(base::ListDirectory(tmp.path(), &entries));
  EXPECT_EQ(std::vector<base::FilePath>{ap}, entries);
}

// A directory others may have filled is moved out of its name at once and
// removed only as far as a replacement removes such a tree.
TEST_F(SafeFileTest, RemoveFromSharedDirectoryFreesTheNameAndBoundsTheWalk) {
  const struct {
    const char* name;
    int files;
    bool left_aside;
  } kCases[] = {
      {"missing", -1, false},
      {"empty", 0, false},
      {"as large as is removed", 999, false},
      {"larger", 1200, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::FilePath ap = shared_ / "ap";
    if (c.files >= 0) ASSERT_TRUE(base::CreateDirectory(ap));
    for (int i = 0; i < c.files; ++i) {
      ASSERT_TRUE(base::WriteFile(ap / std::to_string(i), ""));
    }
    EXPECT_TRUE(RemoveFromSharedDirectory(ap));
    EXPECT_FALSE(base::PathExists(ap));
    std::vector<base::FilePath> entries;
    ASSERT_TRUE(base::ListDirectory(shared_, &entries));
    ASSERT_EQ(c.left_aside ? 1u : 0u, entries.size());
    if (c.left_aside) {
      EXPECT_EQ(0u, entries[0].filename().string().rfind(".ap.removed-", 0));
      ASSERT_TRUE(base::DeletePathRecursively(entries[0]));
    }
  }
  // A link is removed itself, never followed.
  ASSERT_EQ(0, symlink(own_.c_str(), (shared_ / "ap").c_str()));
  ASSERT_TRUE(base::WriteFile(own_ / "kept", "x"));
  EXPECT_TRUE(RemoveFromSharedDirectory(shared_ / "ap"));
  EXPECT_FALSE(base::PathExists(shared_ / "ap"));
  EXPECT_TRUE(base::PathExists(own_ / "kept"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
