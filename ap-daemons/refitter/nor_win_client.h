// Firmware properties of the running image. The one this system asks is
// whether the image is a debug build, which the kernel command line says.

#ifndef AP_DAEMONS_REFITTER_NOR_WIN_CLIENT_H_
#define AP_DAEMONS_REFITTER_NOR_WIN_CLIENT_H_

#include <string>

namespace quorvane {
namespace ap {

class NorWinClient {
 public:
  static constexpr char kCommandLinePath[] = "/proc/cmdline";

  // The kernel's command line under the filesystem root.
  NorWinClient();
  explicit NorWinClient(const std::string& command_line_path);
  NorWinClient(const NorWinClient&) = delete;
  NorWinClient& operator=(const NorWinClient&) = delete;
  virtual ~NorWinClient();

  // The firmware property "debug_build" is non-zero.
  virtual bool IsDebugBuild() const;

 private:
  // The integer firmware property |name|; 0 when the image does not set it.
  int GetIntProperty(const std::string& name) const;

  const std::string command_line_path_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_REFITTER_NOR_WIN_CLIENT_H_
