#include "ap-daemons/monitor/persistent_metrics.h"

#include <inttypes.h>

#include <vector>

#include "ap/common/safe_file.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

namespace {

// A line per station: far more stations than a home network holds.
constexpr size_t kMaxCounterFileSize = 1024 * 1024;

}  // namespace

PersistentMetrics::PersistentMetrics(const std::string& file_path)
    : file_path_(file_path) {}

void PersistentMetrics::Load() {
  const base::FilePath path(file_path_);
  // The files live under /tmp, where another user may have made the
  // directory first: counters are taken only from one of the monitor's
  // own, and what is in their place must neither bring another file's text
  // into the log nor hold the monitor in open().
  // A refusal is logged there, once.
  if (!PrepareOwnDirectory(path.parent_path())) return;
  if (!base::PathExists(path)) return;
  std::string contents;
  stavro::KeyValueStore store;
  if (!ReadFileInSharedDirectory(path, kMaxCounterFileSize, &contents) ||
      !store.LoadFromString(contents)) {
    LOG(WARNING) << "Unable to read counter file " << file_path_;
    return;
  }
  for (const std::string& key : store.GetKeys()) {
    MacAddress mac_address;
    if (!MacAddress::ParseFromString(key, &mac_address)) {
      LOG(WARNING) << "Skipping counter with invalid MAC address: " << key;
      continue;
    }
    Counters& counters = metrics_[mac_address];
    std::string value;
    store.GetString(key, &value);
    std::vector<std::string> pieces = base::SplitString(
        value, ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
    uint64_t first, second;
    if (pieces.size() != 2 || !base::StringToUint64(pieces[0], &first)) {
      continue;
    }
    counters.first = first;
    if (base::StringToUint64(pieces[1], &second)) counters.second = second;
  }
}

uint64_t PersistentMetrics::AddToTotal(const MacAddress& mac_address,
                                       uint64_t bytes) {
  Counters& counters = metrics_[mac_address];
  counters.second += bytes;
  counters.first = counters.second;
  return counters.second;
}

void PersistentMetrics::Save() {
  // The files live under /tmp, which starts empty after every boot.
  // A refusal is logged there, once: this runs at every tick.
  if (!PrepareOwnDirectory(base::FilePath(file_path_).parent_path())) return;
  stavro::KeyValueStore store;
  for (const auto& [mac_address, counters] : metrics_) {
    store.SetString(mac_address.ToHexString(),
                    base::StringPrintf("%" PRIu64 ",%" PRIu64, counters.first,
                                       counters.second));
  }
  // The store replaces the file whole (temporary file and rename).
  if (!store.Save(file_path_)) {
    LOG(WARNING) << "Unable to save counter file " << file_path_;
  }
}

}  // namespace ap
}  // namespace quorvane
