// Fills a diagnostic report with this node's identity, its masked
// configuration and runtime state, the output of system tools, log and
// state files, the large files of the stateful partition, the cloud
// daemon's state and the table linking station pseudonyms to station
// identifiers. Text that leaves the node passes one sanitizer per report, so
// a MAC address reads the same in every command output and file.

#ifndef AP_DAEMONS_TRIAGER_REPORT_GENERATOR_H_
#define AP_DAEMONS_TRIAGER_REPORT_GENERATOR_H_

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/time.h"

namespace dbus {
class Bus;
}  // namespace dbus

namespace quorvane {
namespace ap {

class DeviceConfiguration;
class DiagnosticReport;
class DiagnosticReport_File;
class RuntimeState;
class StationMap;
class TextSanitizer;

// The sanitizer's file limit: of a longer file only the tail is read.
constexpr size_t kReportFileTailLimit = 5 * 1024 * 1024;
// File contents longer than this are stored gzip-compressed.
constexpr size_t kMaxUncompressedFileSize = 64 * 1024;
// A file, or the entries directly inside one directory, from this size on.
constexpr int64_t kLargeFileSize = 1024 * 1024;

// Replaces a string by as many "*" as it has bytes (addresses, whose
// length says nothing).
void MaskString(std::string* value);
// Replaces a secret that is not empty by kSecretMask, whatever its length:
// a mask as long as a passphrase tells how long it is.
void MaskSecret(std::string* value);
constexpr char kSecretMask[] = "********";

// The cloud daemon's state (JSON text) with the strings under every member
// whose name says it holds a key, a KEK, a key's MAC or bundle, a token, an
// authorization code, a credential, a user name or a passphrase replaced by
// kSecretMask, at any depth. False (|redacted| untouched) when the state is
// not JSON or nests deeper than a report needs: it is then left out whole.
bool RedactCloudState(const std::string& state, std::string* redacted);

// Masks, in the text of a tool's output (such as the process list), the
// values of command-line flags named for a passphrase, password, secret or
// token: "--wpa2_psk=VALUE", "--pppoe_password VALUE".
void MaskCommandLineSecrets(std::string* text);
void RedactDeviceConfiguration(DeviceConfiguration* configuration);
void RedactRuntimeState(RuntimeState* runtime_state);

// Appends the paths of the regular files of |glob|'s directory whose name
// matches its last component (a shell pattern), newest first, at most
// |max_count|. The directory part holds no wildcard; a missing directory
// yields nothing.
void ExpandGlob(const std::string& glob, size_t max_count,
                std::vector<std::string>* paths);

// Replaces the entry's content by its gzip stream.
void CompressFileContent(DiagnosticReport_File* file);

// Serializes |report| as one gzip stream.
std::string CompressReport(const DiagnosticReport& report);

class DiagnosticReportGenerator {
 public:
  using Command = std::vector<std::string>;
  enum class FileHandler { kSanitized, kUsageIntervals };
  struct FileSource {
    std::string glob;
    FileHandler handler;
  };

  struct Options {
    Options();
    ~Options();
    Options(const Options&);

    // Run in order; every word that is an absolute path (the program and
    // the files it is given) is taken below the filesystem root.
    std::vector<Command> commands;
    // Of each glob (below the filesystem root) the newest match.
    std::vector<FileSource> files;
    // A tool that runs longer is killed and leaves no entry, so one hung
    // tool can't hold every later report.
    base::TimeDelta command_timeout = base::TimeDelta::Seconds(30);
    // Output past this is cut off and the tool killed.
    size_t max_command_output = 4 * 1024 * 1024;
    // How long each call to the cloud-registration daemon may take.
    int cloud_timeout_ms = 1000;
  };

  // The device's commands and files.
  DiagnosticReportGenerator();
  explicit DiagnosticReportGenerator(Options options);
  DiagnosticReportGenerator(const DiagnosticReportGenerator&) = delete;
  DiagnosticReportGenerator& operator=(const DiagnosticReportGenerator&) =
      delete;
  ~DiagnosticReportGenerator();

  // Fills |report|; every failure is logged and leaves its part out.
  // |configuration| and |runtime_state| may be null.
  void Generate(dbus::Bus* bus, const DeviceConfiguration* configuration,
                const RuntimeState* runtime_state, StationMap* station_map,
                DiagnosticReport* report) const;

 private:
  void AddCommandOutputs(TextSanitizer* sanitizer,
                         DiagnosticReport* report) const;
  void AddCloudState(dbus::Bus* bus, DiagnosticReport* report) const;
  void AddFiles(TextSanitizer* sanitizer, DiagnosticReport* report) const;

  const Options options_;
};

}  // namespace ap
}  // namespace quorvane

#endif  // AP_DAEMONS_TRIAGER_REPORT_GENERATOR_H_
