#include "ap-daemons/controller/configuration_store.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ap-daemons/controller/configuration.h"
#include "platform/base/file_util.h"
#include "testing/temp_dir.h"

// The file-system calls that make the store durable, recorded in order
// while `g_sync_log` is set: "fsync PATH", "rename FROM TO" and "sync".
// Defined here, they take the place of the C library's for the whole test
// binary and forward to it.
namespace {
std::vector<std::string>* g_sync_log = nullptr;

std::string FdPath(int fd) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[4096];
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  return length < 0 ? std::string("?") : std::string(target, length);
}
}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  if (g_sync_log) g_sync_log->push_back("fsync " + FdPath(fd));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  static Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (g_sync_log)
    g_sync_log->push_back(std::string("rename ") + from + " " + to);
  return real(from, to);
}

extern "C" void sync() noexcept {
  using Sync = void (*)();
  static Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "sync"));
  if (g_sync_log) g_sync_log->push_back("sync");
  real();
}

namespace quorvane {
namespace ap {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

class ConfigurationStoreTest : public ::testing::Test {
 protected:
  ConfigurationStoreTest() : root_(temp_.path()), store_(root_) {}

  std::vector<std::string> ConfigurationDirectories() {
    std::vector<base::FilePath> entries;
    EXPECT_TRUE(base::ListDirectory(root_, &entries, base::kDirectories));
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.filename());
    return names;
  }

  base::FilePath Target(const base::FilePath& link) {
    base::FilePath target;
    if (!base::ReadSymbolicLink(link, &target)) return base::FilePath();
    return target;
  }

  // A configuration directory as an earlier apply left it, made `age`
  // seconds ago.
  base::FilePath MakeOldDirectory(const std::string& suffix, int age) {
    base::FilePath directory = root_ / (kConfigurationDirectoryPrefix + suffix);
    EXPECT_TRUE(base::CreateDirectory(directory));
    EXPECT_TRUE(base::WriteFile(directory / kApConfigurationName, "x"));
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    EXPECT_EQ(utimensat(AT_FDCWD, directory.c_str(), times, 0), 0);
    return directory;
  }

  aptest::ScopedTempDir temp_;
  base::FilePath root_;
  ConfigurationStore store_;
};

TEST_F(ConfigurationStoreTest, StoreWritesPrivateFileBehindLatest) {
  Configuration configuration;
  configuration.mutable_device_configuration()->set_version(6);
  configuration.mutable_device_configuration()
      ->mutable_wireless_network()
      ->set_primary_psk("secret-passphrase");
  std::string serialized;
  ASSERT_TRUE(configuration.Serialize(&serialized));

  // No "latest" yet: storing must not need one.
  const base::FilePath first = store_.StoreNewConfiguration(configuration);
  EXPECT_EQ(Target(store_.latest_configuration_root()), first);
  EXPECT_EQ(first.parent_path(), root_);
  EXPECT_EQ(first.filename().string().rfind("configuration.", 0), 0u);

  std::string stored;
  ASSERT_TRUE(base::ReadFileToString(first / "device-configuration", &stored));
  EXPECT_EQ(stored, serialized);
  mode_t mode = 0;
  ASSERT_TRUE(
      base::GetPosixFilePermissions(first / "device-configuration", &mode));
  EXPECT_EQ(mode & 0777, 0600u);
  // Written whole and renamed into place: nothing else in the directory.
  std::vector<base::FilePath> files;
  ASSERT_TRUE(base::ListDirectory(first, &files));
  EXPECT_THAT(files, SizeIs(1));

  // A second store moves "latest" to a new directory; the first stays.
  const base::FilePath second = store_.StoreNewConfiguration(configuration);
  EXPECT_NE(second, first);
  EXPECT_EQ(Target(store_.latest_configuration_root()), second);
  EXPECT_TRUE(base::DirectoryExists(first));
}

TEST_F(ConfigurationStoreTest, PromoteMovesLatestOverStable) {
  Configuration configuration;
  const base::FilePath first = store_.StoreNewConfiguration(configuration);
  store_.PromoteLatest();
  EXPECT_EQ(Target(store_.stable_configuration_root()), first);
  EXPECT_FALSE(base::IsLink(store_.latest_configuration_root()));

  const base::FilePath second = store_.StoreNewConfiguration(configuration);
  EXPECT_EQ(Target(store_.stable_configuration_root()), first);
  store_.PromoteLatest();
  EXPECT_EQ(Target(store_.stable_configuration_root()), second);
  EXPECT_FALSE(base::IsLink(store_.latest_configuration_root()));
  EXPECT_EQ(store_.StableConfigurationFile(),
            root_ / "stable" / "device-configuration");
}

// A power cut must never leave "stable" on a file that is not on disk in
// full: the file and its directory are flushed before the rename that makes
// the new configuration "stable", and the stateful root right after it.
// Nothing else is flushed: no global sync(), no directory twice.
TEST_F(ConfigurationStoreTest, FlushesExactlyWhatPromotionNeeds) {
  std::vector<std::string> log;
  g_sync_log = &log;
  Configuration configuration;
  const base::FilePath directory = store_.StoreNewConfiguration(configuration);
  store_.PromoteLatest();
  g_sync_log = nullptr;

  const std::string root = base::FilePath(root_).lexically_normal().string();
  const std::string temp_prefix =
      directory.string() + "/.device-configuration.tmp-";
  ASSERT_THAT(log, SizeIs(6)) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0].rfind("fsync " + temp_prefix, 0), 0u) << log[0];
  EXPECT_EQ(log[1].rfind("rename " + temp_prefix, 0), 0u) << log[1];
  EXPECT_EQ(log[1].substr(log[1].rfind(' ') + 1),
            directory.string() + "/device-configuration");
  EXPECT_EQ(log[2], "fsync " + directory.string());
  // "latest" names the directory only once its file is on disk.
  EXPECT_EQ(log[3], "rename " + root + "/latest.new " + root + "/latest");
  EXPECT_EQ(log[4], "rename " + root + "/latest " + root + "/stable");
  EXPECT_EQ(log[5], "fsync " + root);
}

TEST_F(ConfigurationStoreTest, PruneKeepsNewestAndLinkedDirectories) {
  // Thirteen directories, "00" the oldest. "stable" points at the oldest and
  // "latest" at the third oldest; both survive.
  std::vector<base::FilePath> directories;
  for (int i = 0; i < 13; ++i) {
    std::string suffix = (i < 10 ? "0" : "") + std::to_string(i);
    directories.push_back(MakeOldDirectory(suffix, 1000 - i * 10));
  }
  ASSERT_TRUE(base::CreateSymbolicLink(directories[0],
                                       store_.stable_configuration_root()));
  ASSERT_TRUE(base::CreateSymbolicLink(directories[2],
                                       store_.latest_configuration_root()));
  // Not ours: never touched.
  ASSERT_TRUE(base::CreateDirectory(root_ / "other"));

  store_.PruneOldConfigurations(10);

  std::vector<std::string> expected = {"configuration.00", "configuration.02"};
  for (int i = 3; i < 13; ++i) {
    expected.push_back("configuration." + std::string(i < 10 ? "0" : "") +
                       std::to_string(i));
  }
  expected.push_back("other");
  EXPECT_EQ(ConfigurationDirectories(), expected);
}

// What a crash in the middle of storing leaves: a temporary file in the
// directory being written, and directories beyond the ten newest.
TEST_F(ConfigurationStoreTest, RemoveLeftoversCleansUpAfterACrash) {
  std::vector<base::FilePath> directories;
  for (int i = 0; i < 12; ++i) {
    directories.push_back(MakeOldDirectory(std::to_string(10 + i), 100 - i));
  }
  const base::FilePath cut_short = directories.back();
  ASSERT_TRUE(base::DeleteFile(cut_short / kApConfigurationName));
  ASSERT_TRUE(
      base::WriteFile(cut_short / ".device-configuration.tmp-Ab12Cd", "x"));
  ASSERT_TRUE(
      base::CreateSymbolicLink(cut_short, store_.latest_configuration_root()));

  store_.RemoveLeftovers();

  EXPECT_THAT(ConfigurationDirectories(), SizeIs(10));
  EXPECT_FALSE(base::DirectoryExists(directories[0]));
  EXPECT_FALSE(base::DirectoryExists(directories[1]));
  std::vector<base::FilePath> files;
  ASSERT_TRUE(base::ListDirectory(cut_short, &files));
  EXPECT_THAT(files, ::testing::IsEmpty());
  std::string kept;
  ASSERT_TRUE(
      base::ReadFileToString(directories[5] / kApConfigurationName, &kept));
  EXPECT_EQ(kept, "x");
}

// After the start-up listing, pruning goes by the directories the store
// made: the newest survive in the order they were stored (whatever their
// times), "stable" and "latest" are never deleted, a reverted directory is
// forgotten, and no listing of the root is needed.
TEST_F(ConfigurationStoreTest, PruningAfterEachApplyKeepsTheNewest) {
  const base::FilePath old = MakeOldDirectory("old", 5000);
  ASSERT_TRUE(
      base::CreateSymbolicLink(old, store_.stable_configuration_root()));
  store_.RemoveLeftovers();

  Configuration configuration;
  std::vector<base::FilePath> stored;
  for (int i = 0; i < 6; ++i) {
    stored.push_back(store_.StoreNewConfiguration(configuration));
    ASSERT_FALSE(stored.back().empty());
    store_.PromoteLatest();
    store_.PruneOldConfigurations(3);
  }
  // A failed apply's directory, reverted: "latest" gone again.
  const base::FilePath reverted = store_.StoreNewConfiguration(configuration);
  store_.RevertLatest(base::FilePath(), reverted);
  // An apply in progress: "latest" on the newest, "stable" still on the
  // one before, which is beyond the newest two here.
  stored.push_back(store_.StoreNewConfiguration(configuration));
  store_.PruneOldConfigurations(1);

  std::vector<std::string> expected = {stored[5].filename().string(),
                                       stored[6].filename().string()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ConfigurationDirectories(), expected);
  EXPECT_EQ(Target(store_.latest_configuration_root()), stored[6]);
  EXPECT_EQ(Target(store_.stable_configuration_root()), stored[5]);
}

TEST_F(ConfigurationStoreTest, PruneLeavesTenOrFewerAlone) {
  for (int i = 0; i < 10; ++i) MakeOldDirectory(std::to_string(i), 100 - i);
  store_.PruneOldConfigurations(10);
  EXPECT_THAT(ConfigurationDirectories(), SizeIs(10));
  store_.PruneOldConfigurations(1);
  EXPECT_THAT(ConfigurationDirectories(), ElementsAre("configuration.9"));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
