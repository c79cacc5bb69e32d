// Feeds corrupt state and settings files to the readers the daemons run at
// start: the key-value files (the runtime flags, the uploader's settings
// and their override, the OAuth2 settings, lsb-release), the uploader's
// start time and the cloud action relay's allow-list. A corrupt file never
// crashes a daemon, and what the key-value reader takes in it writes out
// again as the same entries.
//
// Input: records (see fuzz_records.h) whose body is the file:
//   kv          a key-value file
//   oauth2      the OAuth2 settings
//   starttime   the uploader's start time
//   allowlist   the relay's allowed endpoints
// The group manager's mesh key file and the smart-light configuration have
// their own targets (group_bundle_fuzzer, hue_bridge_fuzzer).

#include <stddef.h>
#include <stdint.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "actions/cloud-actions/cloud_action_manager.h"
#include "ap-daemons/common/oauth2_manager.h"
#include "ap-daemons/logcourier/uploader.h"
#include "fuzz/exit_temp_dir.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_records.h"
#include "fuzz/quiet_logging.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/base/string_util.h"
#include "platform/stavro/key_value_store.h"
#include "testing/temp_dir.h"

namespace {

using fuzzing::Check;

struct Fixture {
  Fixture() {
    fuzzing::QuietLogging();
    base::WriteFile(File("lsb-release"), "AP_VERSION=1.2.3\n");
  }
  base::FilePath File(const std::string& name) const {
    return base::FilePath(dir.path()) / name;
  }
  fuzzing::ExitTempDir dir;
};

void ReadKeyValues(const std::string& text) {
  stavro::KeyValueStore store;
  Check(store.LoadFromString(text));
  std::string saved;
  if (!store.SaveToString(&saved)) return;
  stavro::KeyValueStore again;
  Check(again.LoadFromString(saved));
  Check(again.GetKeys() == store.GetKeys());
  for (const std::string& key : store.GetKeys()) {
    std::string first, second;
    Check(store.GetString(key, &first) && again.GetString(key, &second));
    Check(first == second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture;
  for (const fuzzing::Record& record : fuzzing::SplitRecords(data, size)) {
    if (record.word == "kv") {
      ReadKeyValues(record.body);
    } else if (record.word == "oauth2") {
      const base::FilePath path = fixture->File("oauth2.conf");
      base::WriteFile(path, record.body);
      Check(!quorvane::ap::ReadOAuth2TokenUrl(path).empty());
    } else if (record.word == "starttime") {
      const base::FilePath path = fixture->File("start_time");
      base::WriteFile(path, record.body);
      // Reads the file at once; nothing else of it runs here.
      quorvane::ap::Uploader uploader(nullptr, nullptr, nullptr, nullptr,
                                      "https://logs.invalid/v1", nullptr,
                                      base::DefaultClock(), path,
                                      fixture->File("lsb-release"));
    } else if (record.word == "allowlist") {
      quorvane::actions::ParseEndpoints(base::SplitString(
          record.body, ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY));
    }
  }
  return 0;
}
