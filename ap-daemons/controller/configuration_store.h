// The controller's stored configurations: one directory per applied
// configuration under the stateful root, each holding the file
// "device-configuration", with the symbolic link "latest" on the one being
// applied and "stable" on the last one whose apply succeeded.

#ifndef AP_DAEMONS_CONTROLLER_CONFIGURATION_STORE_H_
#define AP_DAEMONS_CONTROLLER_CONFIGURATION_STORE_H_

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "platform/base/file_util.h"

namespace quorvane {
namespace ap {

class Configuration;

// The file inside each configuration directory.
extern const char kApConfigurationName[];
// The name every configuration directory starts with.
extern const char kConfigurationDirectoryPrefix[];

class ConfigurationStore {
 public:
  // How many configuration directories survive a promotion.
  static constexpr size_t kMaxStoredConfigurations = 10;

  explicit ConfigurationStore(const base::FilePath& stateful_root);
  ConfigurationStore(const ConfigurationStore&) = delete;
  ConfigurationStore& operator=(const ConfigurationStore&) = delete;

  // Creates a new configuration directory, writes the configuration there
  // (the file and its directory flushed to disk) and then points "latest"
  // at it. Returns the new directory, or an empty path when a step failed
  // (a full disk): the new directory is then gone and "latest" is as it was.
  base::FilePath StoreNewConfiguration(const Configuration& configuration);

  // Where "latest" points (empty when it does not exist).
  base::FilePath LatestTarget() const;

  // Undoes StoreNewConfiguration for a configuration that was never applied:
  // "latest" goes back to `previous_target` (or away when that is empty) and
  // `discarded` is deleted.
  void RevertLatest(const base::FilePath& previous_target,
                    const base::FilePath& discarded);

  // Renames "latest" over "stable" and flushes the stateful root, which
  // makes the rename durable and, with it, the directory and link that it
  // names. Fatal on failure.
  void PromoteLatest();

  // Deletes the configuration directories beyond the newest `keep`, never
  // the targets of "stable" and "latest". The first call lists the stateful
  // root; later ones go by the directories this store made since, so that
  // pruning after every apply costs no pass over the root.
  void PruneOldConfigurations(size_t keep);

  // At start-up, after a crash: deletes what an interrupted store left
  // (temporary files inside configuration directories) and prunes to
  // kMaxStoredConfigurations.
  void RemoveLeftovers();

  // The files of the stored configurations other than "stable", for when
  // "stable" cannot be read: the target of "latest" first, then the others
  // newest first.
  std::vector<base::FilePath> OlderConfigurationFiles();

  const base::FilePath& stateful_root() const { return stateful_root_; }
  const base::FilePath& latest_configuration_root() const {
    return latest_configuration_root_;
  }
  const base::FilePath& stable_configuration_root() const {
    return stable_configuration_root_;
  }
  // "stable/device-configuration".
  base::FilePath StableConfigurationFile() const;

 private:
  // Prunes to the newest `keep` directories, then calls `visit` (may be
  // null) with each directory that stays.
  void PruneAndVisit(size_t keep,
                     void (*visit)(const base::FilePath& directory));
  // The targets of "latest" and "stable" that exist.
  std::vector<base::FilePath> LinkedDirectories() const;

  const base::FilePath stateful_root_;
  const base::FilePath latest_configuration_root_;
  const base::FilePath stable_configuration_root_;
  // Once the root was listed: every configuration directory, oldest first.
  bool listed_ = false;
  std::deque<base::FilePath> directories_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_CONTROLLER_CONFIGURATION_STORE_H_
