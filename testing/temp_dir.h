#ifndef TESTING_TEMP_DIR_H_
#define TESTING_TEMP_DIR_H_

#include <string>

namespace aptest {

// Where the tests' temporary directories go: TMPDIR when it is set to a
// short absolute path (scripts/test gives every run one of its own, whose
// leftovers it reports), /tmp otherwise. Short so that Unix socket paths
// below it fit in their 108 bytes.
std::string ShortTempBase();

// Creates a new directory <ShortTempBase()>/ap<prefix>XXXXXX ("ap" only
// once when the prefix starts with it) and returns its path, or an empty
// string on failure. Every temporary entry of the tests starts with "ap".
std::string MakeShortTempDir(const std::string& prefix);

// Removes |path| and everything below it; symbolic links are removed, not
// followed.
void RemoveRecursively(const std::string& path);

// A temp directory that is removed with everything in it on destruction.
class ScopedTempDir {
 public:
  explicit ScopedTempDir(const std::string& prefix = "aptmp");
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A temp directory exported as AP_FILESYSTEM_ROOT for this process and
// every child it starts; the previous value comes back on destruction.
// Fixed paths of the programs ("/var/lib/ap/...") then resolve below it.
class TempFilesystemRoot {
 public:
  TempFilesystemRoot();
  TempFilesystemRoot(const TempFilesystemRoot&) = delete;
  TempFilesystemRoot& operator=(const TempFilesystemRoot&) = delete;
  ~TempFilesystemRoot();

  const std::string& path() const { return directory_.path(); }
  // |absolute_path| ("/var/lib/ap/x") below the root.
  std::string Resolve(const std::string& absolute_path) const;
  // Creates the directory |absolute_path| below the root, with parents.
  bool CreateDirectory(const std::string& absolute_path) const;
  // Writes |contents| to the file |absolute_path| below the root, creating
  // its parent directories.
  bool WriteFile(const std::string& absolute_path,
                 const std::string& contents) const;
  // Fills the root as the device image would (testing/prepare-device-image:
  // the defaults file |defaults_pbf|, the set-up network "Setup-1234" /
  // "setuppassphrase", interface addresses, the controller's directories).
  bool PrepareDeviceImage(const std::string& defaults_pbf) const;

 private:
  ScopedTempDir directory_;
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace aptest

#endif  // TESTING_TEMP_DIR_H_
