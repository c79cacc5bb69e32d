// Facts about the running image from the system release file: its release
// values and the software version the node reports to the update service.

#ifndef AP_DAEMONS_COMMON_SYS_INFO_PROVIDER_H_
#define AP_DAEMONS_COMMON_SYS_INFO_PROVIDER_H_

#include <string>

namespace quorvane {
namespace ap {

class SysInfoProvider {
 public:
  static constexpr char kLsbReleasePath[] = "/etc/lsb-release";
  static constexpr char kVersionKey[] = "QUORVANE_RELEASE_VERSION";
  static constexpr char kBuildTypeKey[] = "QUORVANE_RELEASE_BUILD_TYPE";
  static constexpr char kBoardKey[] = "QUORVANE_RELEASE_BOARD";
  static constexpr char kOfficialBuildType[] = "Official Build";

  // The fixed release file under the filesystem root.
  SysInfoProvider();
  explicit SysInfoProvider(const std::string& lsb_release_path);
  SysInfoProvider(const SysInfoProvider&) = delete;
  SysInfoProvider& operator=(const SysInfoProvider&) = delete;
  virtual ~SysInfoProvider();

  // The file is read at every call, so an updated image is seen at once.
  virtual bool GetLsbReleaseValue(const std::string& key,
                                  std::string* value) const;
  // The release version of an official build; any other build reports its
  // version with the last part replaced by 0 (1.2.3 gives 1.2.0), so that
  // the update service treats every developer build of a release alike.
  virtual bool GetVersion(std::string* version) const;

 private:
  const std::string lsb_release_path_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_COMMON_SYS_INFO_PROVIDER_H_
