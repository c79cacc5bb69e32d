#include "ap-daemons/controller/configuration_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <vector>

#include "ap-daemons/controller/configuration.h"
#include "platform/base/eintr_wrapper.h"
#include "platform/base/logging.h"
#include "platform/base/scoped_fd.h"

namespace quorvane {
namespace ap {

const char kApConfigurationName[] = "device-configuration";
const char kConfigurationDirectoryPrefix[] = "configuration.";

namespace {

constexpr char kLatestName[] = "latest";
constexpr char kStableName[] = "stable";
// Where the next "latest" link is made before it is renamed into place.
constexpr char kNewLatestName[] = "latest.new";

// Deletes a configuration directory: two calls for what an apply leaves
// (the directory and its one file), the recursive delete for anything else.
bool DeleteConfigurationDirectory(const base::FilePath& directory) {
  if (base::DeleteFile(directory / kApConfigurationName) &&
      rmdir(directory.c_str()) == 0) {
    return true;
  }
  return base::DeletePathRecursively(directory);
}

// The directory a link points to, resolved against `root` when relative;
// empty when `link` is no link.
base::FilePath LinkTarget(const base::FilePath& root,
                          const base::FilePath& link) {
  base::FilePath target;
  if (!base::ReadSymbolicLink(link, &target)) return base::FilePath();
  if (target.is_relative()) target = root / target;
  return target.lexically_normal();
}

}  // namespace

ConfigurationStore::ConfigurationStore(const base::FilePath& stateful_root)
    : stateful_root_(stateful_root),
      latest_configuration_root_(stateful_root / kLatestName),
      stable_configuration_root_(stateful_root / kStableName) {}

base::FilePath ConfigurationStore::StableConfigurationFile() const {
  return stable_configuration_root_ / kApConfigurationName;
}

base::FilePath ConfigurationStore::StoreNewConfiguration(
    const Configuration& configuration) {
  std::string serialized;
  CHECK(configuration.Serialize(&serialized))
      << "Error serializing the new AP configuration.";
  base::FilePath new_configuration_root;
  if (!base::CreateTemporaryDirInDir(stateful_root_,
                                     kConfigurationDirectoryPrefix,
                                     &new_configuration_root)) {
    PLOG(ERROR) << "Error creating directory for the new AP configuration";
    return base::FilePath();
  }
  // The file holds passphrases, and it must be complete on disk before
  // "latest" can name it (and later become "stable"): the atomic write syncs
  // the file, renames it into place and syncs the new directory. "latest"
  // is replaced by a rename, so it never names nothing or a half-written
  // directory.
  const base::FilePath new_link = stateful_root_ / kNewLatestName;
  base::DeleteFile(new_link);
  if (!base::WriteFileAtomically(new_configuration_root / kApConfigurationName,
                                 serialized, 0600) ||
      !base::CreateSymbolicLink(new_configuration_root, new_link) ||
      !base::ReplaceFile(new_link, latest_configuration_root_)) {
    PLOG(ERROR) << "Error saving the new AP configuration in "
                << new_configuration_root;
    base::DeleteFile(new_link);
    DeleteConfigurationDirectory(new_configuration_root);
    return base::FilePath();
  }
  if (listed_)
    directories_.push_back(new_configuration_root.lexically_normal());
  return new_configuration_root;
}

base::FilePath ConfigurationStore::LatestTarget() const {
  return LinkTarget(stateful_root_, latest_configuration_root_);
}

void ConfigurationStore::RevertLatest(const base::FilePath& previous_target,
                                      const base::FilePath& discarded) {
  const base::FilePath new_link = stateful_root_ / kNewLatestName;
  base::DeleteFile(new_link);
  if (previous_target.empty()) {
    base::DeleteFile(latest_configuration_root_);
  } else if (!base::CreateSymbolicLink(previous_target, new_link) ||
             !base::ReplaceFile(new_link, latest_configuration_root_)) {
    PLOG(WARNING) << "Unable to point latest/ back at " << previous_target;
    base::DeleteFile(new_link);
  }
  if (!discarded.empty() &&
      discarded.lexically_normal() != previous_target.lexically_normal()) {
    DeleteConfigurationDirectory(discarded);
    directories_.erase(std::remove(directories_.begin(), directories_.end(),
                                   discarded.lexically_normal()),
                       directories_.end());
  }
}

void ConfigurationStore::PromoteLatest() {
  CHECK(
      base::ReplaceFile(latest_configuration_root_, stable_configuration_root_))
      << "Error creating stable/ symbolic link for configuration directory.";
  // Only this directory's entries (the new directory, the link and the
  // rename) still need to reach the disk; a global sync() would also wait
  // for every other process's dirty data.
  PCHECK(base::SyncDirectory(stateful_root_))
      << "Error syncing the configuration directory " << stateful_root_;
}

void ConfigurationStore::PruneOldConfigurations(size_t keep) {
  if (!listed_) {
    PruneAndVisit(keep, nullptr);
    return;
  }
  if (directories_.size() <= keep) return;
  const std::vector<base::FilePath> in_use = LinkedDirectories();
  std::deque<base::FilePath> kept;
  const size_t beyond = directories_.size() - keep;
  for (size_t i = 0; i < beyond; ++i) {
    const base::FilePath& path = directories_[i];
    if (std::find(in_use.begin(), in_use.end(), path) != in_use.end()) {
      kept.push_back(path);
    } else if (!DeleteConfigurationDirectory(path)) {
      LOG(WARNING) << "Unable to delete old configuration " << path;
    }
  }
  directories_.erase(directories_.begin(), directories_.begin() + beyond);
  directories_.insert(directories_.begin(), kept.begin(), kept.end());
}

std::vector<base::FilePath> ConfigurationStore::OlderConfigurationFiles() {
  if (!listed_) PruneAndVisit(kMaxStoredConfigurations, nullptr);
  const base::FilePath stable =
      LinkTarget(stateful_root_, stable_configuration_root_);
  const base::FilePath latest = LatestTarget();
  std::vector<base::FilePath> files;
  if (!latest.empty() && latest != stable) {
    files.push_back(latest / kApConfigurationName);
  }
  for (auto it = directories_.rbegin(); it != directories_.rend(); ++it) {
    if (*it == stable || *it == latest) continue;
    files.push_back(*it / kApConfigurationName);
  }
  return files;
}

std::vector<base::FilePath> ConfigurationStore::LinkedDirectories() const {
  std::vector<base::FilePath> linked;
  for (const base::FilePath& link :
       {latest_configuration_root_, stable_configuration_root_}) {
    base::FilePath target = LinkTarget(stateful_root_, link);
    if (!target.empty()) linked.push_back(std::move(target));
  }
  return linked;
}

void ConfigurationStore::RemoveLeftovers() {
  base::DeleteFile(stateful_root_ / kNewLatestName);
  PruneAndVisit(kMaxStoredConfigurations, [](const base::FilePath& directory) {
    base::DeleteAtomicWriteLeftovers(directory / kApConfigurationName);
  });
}

void ConfigurationStore::PruneAndVisit(
    size_t keep, void (*visit)(const base::FilePath& directory)) {
  const std::vector<base::FilePath> linked = LinkedDirectories();
  const std::set<base::FilePath> in_use(linked.begin(), linked.end());

  // Newest first: by modification time (the directory gets its file when it
  // is made and is never touched again), then by name. One stat for each
  // configuration directory and none for anything else.
  struct Entry {
    struct timespec mtime;
    base::FilePath path;
  };
  std::vector<Entry> entries;
  DIR* dir = opendir(stateful_root_.c_str());
  if (!dir) {
    PLOG(WARNING) << "Unable to list " << stateful_root_;
    return;
  }
  const size_t prefix_length = strlen(kConfigurationDirectoryPrefix);
  while (const dirent* entry = readdir(dir)) {
    if (strncmp(entry->d_name, kConfigurationDirectoryPrefix, prefix_length) !=
            0 ||
        (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
      continue;
    }
    struct stat info;
    if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
      continue;
    }
    entries.push_back({info.st_mtim, stateful_root_ / entry->d_name});
  }
  closedir(dir);

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.path) >
           std::tie(b.mtime.tv_sec, b.mtime.tv_nsec, b.path);
  });
  for (size_t i = keep; i < entries.size(); ++i) {
    const base::FilePath path = entries[i].path.lexically_normal();
    if (in_use.count(path)) continue;
    if (!DeleteConfigurationDirectory(path)) {
      LOG(WARNING) << "Unable to delete old configuration " << path;
    }
    entries[i].path.clear();
  }
  // What stays, oldest first, for the pruning after each apply.
  listed_ = true;
  directories_.clear();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!it->path.empty()) directories_.push_back(it->path.lexically_normal());
  }
  if (!visit) return;
  for (const Entry& entry : entries) {
    if (!entry.path.empty()) visit(entry.path);
  }
}

}  // namespace ap
}  // namespace quorvane
