#include "ap-daemons/triager/report_generator.h"

#include <fnmatch.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/gzip_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "ap-daemons/common/station_map.h"
#include "ap-daemons/diagnostics/diagnostic_report.pb.h"
#include "ap-daemons/triager/usage_metrics.h"
#include "ap/common/pattern_matching.h"
#include "ap/common/proto_file_util.h"
#include "ap/common/safe_file.h"
#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/process.h"
#include "platform/base/string_util.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/dbus/dbus_method_call.h"
#include "platform/stavro/key_value_store.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kQuorsystemCachePath[] = "/tmp/quorsystem.dump";
// The firmware properties take a few hundred bytes.
constexpr size_t kMaxQuorsystemCacheSize = 64 * 1024;
constexpr char kReleasePath[] = "/etc/lsb-release";
constexpr char kReleaseDescriptionKey[] = "QUORVANE_RELEASE_DESCRIPTION";
constexpr char kFirmwareIdKey[] = "fwid";
constexpr char kHardwareIdKey[] = "hwid";
// The log directory of the web router, the platform's web server.
constexpr char kWebServerLogDirectory[] = "/var/log/webrouter/";

constexpr char kCloudService[] = "org.salvetto.Tessaly";
constexpr char kCloudManagerPath[] = "/org/salvetto/Tessaly/Manager";
constexpr char kCloudManagerInterface[] = "org.salvetto.Tessaly.Manager";

std::string Rooted(const std::string& path) {
  return base::RootedPath(path).string();
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

bool AddSanitizedFile(const std::string& path, TextSanitizer* sanitizer,
                      DiagnosticReport::File* file) {
  std::string content;
  if (!sanitizer->SanitizeFile(path, &content)) return false;
  file->set_content(std::move(content));
  return true;
}

bool AddUsageIntervalsFile(const std::string& path,
                           DiagnosticReport::File* file) {
  UsageIntervals intervals;
  if (!ReadProtoFromFile(path, &intervals)) return false;
  file->set_protocol_buffer_type(intervals.GetTypeName());
  file->set_content(intervals.SerializeAsString());
  return true;
}

// A call of the cloud daemon's Manager that returns one string.
bool CallCloudManager(dbus::Bus* bus, const std::string& method, int timeout_ms,
                      std::string* result, stavro::ErrorPtr* error) {
  dbus::ObjectProxy* proxy =
      bus->GetObjectProxy(kCloudService, dbus::ObjectPath(kCloudManagerPath));
  dbus::MethodCall call(*proxy, kCloudManagerInterface, method);
  std::unique_ptr<dbus::Response> response =
      stavro::dbus_utils::CallMethodAndBlockWithTimeout(timeout_ms, proxy,
                                                        &call, error);
  if (!response) return false;
  dbus::MessageReader reader(response.get());
  if (!reader.PopString(result)) {
    stavro::dbus_utils::AddUnexpectedReplyError(error, method);
    return false;
  }
  return true;
}

// The entries of the large-file walk: every file from kLargeFileSize on,
// and every directory whose own entries add up to that.
void AddLargeFiles(DiagnosticReport* report) {
  const std::string root = Rooted(kStatefulPartitionPath);
  const std::string encrypted_block = Rooted(kEncryptedBlockPath);
  const size_t root_length = base::FilesystemRoot().size();
  std::string current_directory = root;
  int64_t total = 0;
  auto add = [&](const std::string& path, int64_t size) {
    DiagnosticReport::LargeFile* large = report->add_large_file();
    large->set_path(path.substr(root_length));
    large->set_size(size);
  };
  auto close_directory = [&](const std::string& next_directory) {
    if (next_directory == current_directory) return;
    if (total >= kLargeFileSize) add(current_directory, total);
    current_directory = next_directory;
    total = 0;
  };
  WalkFiles(root, [&](const std::string& directory, const std::string& path,
                      int64_t size) {
    close_directory(directory);
    if (path == encrypted_block) return;
    if (size >= kLargeFileSize) add(path, size);
    total += size;
  });
  // After the last entry the directory always counts as changed.
  if (total >= kLargeFileSize) add(current_directory, total);
}

}  // namespace

void MaskString(std::string* value) { value->assign(value->size(), '*'); }

void MaskSecret(std::string* value) {
  if (!value->empty()) value->assign(kSecretMask);
}

namespace {

// Words that name a secret in a cloud-state member or a command-line flag,
// matched in lower case anywhere in the name.
constexpr std::array<const char*, 14> kSecretWords = {
    "key",           "kek",      "bundle",     "mac",      "token",
    "authorization", "psk",      "secret",     "password", "passwd",
    "passphrase",    "username", "credential", "auth_code"};
// The cloud state nests a few levels; what nests deeper is not its.
constexpr int kMaxCloudStateDepth = 32;

bool NamesSecret(const std::string& name) {
  const std::string lower = base::ToLowerASCII(name);
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void RedactJson(nlohmann::ordered_json* value, bool secret) {
  if (value->is_object()) {
    for (auto& [name, member] : value->items()) {
      RedactJson(&member, secret || NamesSecret(name));
    }
  } else if (value->is_array()) {
    for (auto& element : *value) RedactJson(&element, secret);
  } else if (secret && value->is_string()) {
    std::string text = value->get<std::string>();
    MaskSecret(&text);
    *value = text;
  }
}

bool IsFlagNameCharacter(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
         c == '.';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The end of the word at |i|: the next white space.
size_t WordEnd(const std::string& text, size_t i) {
  while (i < text.size() && !base::IsAsciiWhitespace(text[i])) ++i;
  return i;
}

// Short flag names that stand for a password or a user's credentials
// ("-p", "-u admin:PASSWORD", "--pin", "-pass pass:PASSWORD"), as one part
// of the name between punctuation.
bool HasShortSecretForm(const std::string& flag) {
  static constexpr const char* kShortForms[] = {"p",    "u",   "pw",  "pwd",
                                                "pass", "pin", "user"};
  size_t begin = 0;
  while (begin < flag.size()) {
    while (begin < flag.size() &&
           !isalnum(static_cast<unsigned char>(flag[begin]))) {
      ++begin;
    }
    size_t end = begin;
    while (end < flag.size() &&
           isalnum(static_cast<unsigned char>(flag[end]))) {
      ++end;
    }
    if (end > begin) {
      const std::string part =
          base::ToLowerASCII(flag.substr(begin, end - begin));
      for (const char* form : kShortForms) {
        if (part == form) return true;
      }
    }
    begin = end;
  }
  return false;
}

// A program or command word that a secret follows on the line
// ("wpa_passphrase SSID PASSPHRASE"): a plain name, or a path of plain
// names, whose last part holds a word only a secret's name holds. Words such as
// "key" or "mac" stand in too many other names to be taken for one here.
bool NamesPositionalSecret(const std::string& word) {
  static constexpr const char* kWords[] = {"psk", "passphrase", "password",
                                           "passwd", "secret"};
  for (char c : word) {
    if (!IsFlagNameCharacter(c) && c != '/') return false;
  }
  const std::string name = word.substr(word.find_last_of('/') + 1);
  if (name.empty()) return false;
  const std::string lower = base::ToLowerASCII(name);
  for (const char* secret : kWords) {
    if (lower.find(secret) != std::string::npos) return true;
  }
  return false;
}

// Masks the value that follows a secret's name ending at |name_end|: after
// "=" or ":" the rest of that word, a name that runs on into something no
// flag's is ("--key/x") the rest of the word, and otherwise the next word
// on the line, whatever it begins with. A value with spaces runs on to the
// next flag or the end of the line. Returns where the text after it
// starts.
size_t MaskFlagValue(std::string* text, size_t name_end) {
  std::string& out = *text;
  size_t value_begin = name_end;
  if (value_begin < out.size() &&
      (out[value_begin] == '=' || out[value_begin] == ':')) {
    ++value_begin;
  } else if (value_begin >= out.size() || IsBlank(out[value_begin])) {
    while (value_begin < out.size() && IsBlank(out[value_begin])) {
      ++value_begin;
    }
  }
  size_t value_end = WordEnd(out, value_begin);
  if (value_end == value_begin) return value_end;
  for (;;) {
    size_t next = value_end;
    while (next < out.size() && IsBlank(out[next])) ++next;
    if (next == value_end || next >= out.size() ||
        base::IsAsciiWhitespace(out[next]) || out[next] == '-') {
      break;
    }
    value_end = WordEnd(out, next);
  }
  out.replace(value_begin, value_end - value_begin, kSecretMask);
  return value_begin + sizeof(kSecretMask) - 1;
}

bool IsValueSeparator(char c) {
  return c == ',' || c == '&' || c == ';' || c == '?' || c == '{' || c == '[' ||
         c == '(' || c == '"' || c == '\'';
}

// Masks, in the value of a flag from |begin| to |end| (one word), what
// names a secret itself: an "Authorization: VALUE" header, a JSON member
// ("{"psk": "VALUE"}") and "key=VALUE" among other settings. Returns where
// the text after the value starts.
size_t MaskSecretsInValue(std::string* text, size_t begin, size_t end) {
  std::string& out = *text;
  size_t p = begin;
  while (p < end) {
    if (out[p] == '"') {
      // A JSON member's name, then its value, which may follow a space.
      // Every quote is tried as a name's start: text that leaves a quote
      // open shifts which of them start one.
      const size_t name_end = out.find('"', p + 1);
      if (name_end == std::string::npos || name_end >= end) {
        ++p;
        continue;
      }
      size_t colon = name_end + 1;
      while (colon < out.size() && IsBlank(out[colon])) ++colon;
      if (colon >= out.size() || out[colon] != ':' ||
          !NamesSecret(out.substr(p + 1, name_end - p - 1))) {
        p = name_end;
        continue;
      }
      size_t value_begin = colon + 1;
      while (value_begin < out.size() && IsBlank(out[value_begin])) {
        ++value_begin;
      }
      if (value_begin > colon + 1 && value_begin < out.size() &&
          out[value_begin] == '-') {
        // The next flag, not the member's value.
        p = colon + 1;
        continue;
      }
      if (value_begin >= out.size() || out[value_begin] != '"') {
        // Not a string: the rest of the word, and what runs on after it.
        return MaskFlagValue(&out, colon + 1);
      }
      ++value_begin;
      size_t value_end = value_begin;
      while (value_end < out.size() && out[value_end] != '"' &&
             out[value_end] != '\n') {
        value_end += out[value_end] == '\\' ? 2 : 1;
      }
      value_end = std::min(value_end, out.size());
      if (value_end > value_begin) {
        out.replace(value_begin, value_end - value_begin, kSecretMask);
        value_end = value_begin + sizeof(kSecretMask) - 1;
      }
      p = value_end;
      end = std::max(WordEnd(out, std::min(value_end, out.size())), p);
      continue;
    }
    if (p != begin && !IsValueSeparator(out[p - 1])) {
      ++p;
      continue;
    }
    size_t name_end = p;
    while (name_end < end && IsFlagNameCharacter(out[name_end])) ++name_end;
    if (name_end == p || name_end >= end ||
        (out[name_end] != '=' && out[name_end] != ':')) {
      p = std::max(name_end, p + 1);
      continue;
    }
    const std::string name = out.substr(p, name_end - p);
    if (out[name_end] == ':' && p == begin && NamesSecret(name)) {
      // A header: all that follows it.
      return MaskFlagValue(&out, name_end + 1);
    }
    if (out[name_end] == '=' &&
        (NamesSecret(name) || HasShortSecretForm(name))) {
      size_t value_end = name_end + 1;
      while (value_end < end && !IsValueSeparator(out[value_end])) {
        ++value_end;
      }
      if (value_end > name_end + 1) {
        out.replace(name_end + 1, value_end - name_end - 1, kSecretMask);
        const size_t masked_end = name_end + sizeof(kSecretMask);
        end = end - value_end + masked_end;
        value_end = masked_end;
      }
      p = value_end;
      continue;
    }
    p = name_end + 1;
  }
  return end;
}

}  // namespace

bool RedactCloudState(const std::string& state, std::string* redacted) {
  bool too_deep = false;
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(
      state,
      [&too_deep](int depth, nlohmann::ordered_json::parse_event_t,
                  nlohmann::ordered_json&) {
        if (depth > kMaxCloudStateDepth) too_deep = true;
        return !too_deep;
      },
      /*allow_exceptions=*/false);
  if (json.is_discarded() || too_deep) return false;
  RedactJson(&json, false);
  *redacted = json.dump(-1, ' ', false,
                        nlohmann::ordered_json::error_handler_t::replace);
  return true;
}

void MaskCommandLineSecrets(std::string* text) {
  std::string& out = *text;
  // Whether a flag came before on the line: the words after it are values,
  // which may name a secret in them.
  bool after_flag = false;
  size_t i = 0;
  while (i < out.size()) {
    if (base::IsAsciiWhitespace(out[i])) {
      if (!IsBlank(out[i])) after_flag = false;
      ++i;
      continue;
    }
    size_t flag = i;
    while (flag < out.size() && (out[flag] == '"' || out[flag] == '\'')) {
      ++flag;
    }
    const size_t word_end = WordEnd(out, i);
    if (flag + 1 < word_end && out[flag] == '-') {
      size_t name_end = flag + 1;
      while (name_end < out.size() && IsFlagNameCharacter(out[name_end])) {
        ++name_end;
      }
      bool secret = NamesSecret(out.substr(flag, name_end - flag)) ||
                    HasShortSecretForm(out.substr(flag, name_end - flag));
      if (!secret) {
        // The name goes on past punctuation ("--wpa+psk=VALUE").
        size_t long_end = name_end;
        while (long_end < word_end && out[long_end] != '=' &&
               out[long_end] != ':') {
          ++long_end;
        }
        if (long_end > name_end &&
            NamesSecret(out.substr(flag, long_end - flag))) {
          name_end = long_end;
          secret = true;
        }
      }
      after_flag = true;
      if (secret) {
        i = MaskFlagValue(&out, name_end);
      } else if (name_end < word_end &&
                 (out[name_end] == '=' || out[name_end] == ':')) {
        // "--flag=VALUE": what the value itself names.
        i = MaskSecretsInValue(&out, name_end + 1, word_end);
      } else {
        i = word_end;
      }
      continue;
    }
    if (NamesPositionalSecret(out.substr(flag, word_end - flag))) {
      // "wpa_passphrase SSID PASSPHRASE": what follows on its line.
      i = MaskFlagValue(&out, word_end);
    } else if (after_flag) {
      i = MaskSecretsInValue(&out, i, word_end);
    } else {
      i = word_end;
    }
  }
}

void RedactDeviceConfiguration(DeviceConfiguration* configuration) {
  if (configuration->has_wireless_network()) {
    auto* network = configuration->mutable_wireless_network();
    if (network->has_primary_psk()) MaskSecret(network->mutable_primary_psk());
    if (network->has_secondary_psk()) {
      MaskSecret(network->mutable_secondary_psk());
    }
  }
  if (configuration->has_wan() &&
      configuration->wan().has_pppoe_configuration()) {
    auto* pppoe = configuration->mutable_wan()->mutable_pppoe_configuration();
    if (pppoe->has_username()) MaskSecret(pppoe->mutable_username());
    if (pppoe->has_password()) MaskSecret(pppoe->mutable_password());
  }
  for (auto& reservation : *configuration->mutable_dhcp_reservation()) {
    if (reservation.has_mac_address()) {
      MaskString(reservation.mutable_mac_address());
    }
  }
  if (configuration->has_prioritized_device() &&
      configuration->prioritized_device().has_mac_address()) {
    MaskString(
        configuration->mutable_prioritized_device()->mutable_mac_address());
  }
  if (configuration->has_guest_network()) {
    auto* guest = configuration->mutable_guest_network();
    if (guest->has_psk()) MaskSecret(guest->mutable_psk());
    for (auto& station : *guest->mutable_shared_station()) {
      if (station.has_mac_address()) MaskString(station.mutable_mac_address());
    }
  }
  if (configuration->has_mesh_network() &&
      configuration->mesh_network().has_psk()) {
    MaskSecret(configuration->mutable_mesh_network()->mutable_psk());
  }
  if (configuration->has_group_setup_network() &&
      configuration->group_setup_network().has_psk()) {
    MaskSecret(configuration->mutable_group_setup_network()->mutable_psk());
  }
}

void RedactRuntimeState(RuntimeState* runtime_state) {
  for (auto& lease : *runtime_state->mutable_dhcp_lease()) {
    if (lease.has_mac_address()) MaskString(lease.mutable_mac_address());
  }
}

void ExpandGlob(const std::string& glob, size_t max_count,
                std::vector<std::string>* paths) {
  const size_t slash = glob.rfind('/');
  const std::string directory = glob.substr(0, slash + 1);
  const std::string pattern = glob.substr(slash + 1);
  std::vector<base::FilePath> entries;
  base::ListDirectory(base::FilePath(directory), &entries, base::kFiles);
  std::vector<std::pair<struct timespec, std::string>> matches;
  for (const base::FilePath& entry : entries) {
    const std::string name = entry.filename().string();
    if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    struct stat st;
    if (stat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    matches.emplace_back(st.st_mtim, entry.string());
  }
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) {
                     return a.first.tv_sec != b.first.tv_sec
                                ? a.first.tv_sec > b.first.tv_sec
                                : a.first.tv_nsec > b.first.tv_nsec;
                   });
  for (size_t i = 0; i < matches.size() && i < max_count; ++i) {
    paths->push_back(matches[i].second);
  }
}

namespace {

// |data| as one gzip stream; false when the stream refuses to take it.
bool Gzip(const std::string& data, std::string* out) {
  google::protobuf::io::StringOutputStream sink(out);
  google::protobuf::io::GzipOutputStream::Options options;
  options.format = google::protobuf::io::GzipOutputStream::GZIP;
  google::protobuf::io::GzipOutputStream gzip(&sink, options);
  bool written;
  {
    google::protobuf::io::CodedOutputStream coded(&gzip);
    coded.WriteRaw(data.data(), static_cast<int>(data.size()));
    coded.Trim();
    written = !coded.HadError();
  }
  return gzip.Close() && written;
}

}  // namespace

void CompressFileContent(DiagnosticReport::File* file) {
  std::string compressed;
  if (!Gzip(file->content(), &compressed)) {
    LOG(WARNING) << "Failed to compress file data";
    return;
  }
  file->set_content(std::move(compressed));
}

std::string CompressReport(const DiagnosticReport& report) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream sink(&out);
    google::protobuf::io::GzipOutputStream::Options options;
    options.format = google::protobuf::io::GzipOutputStream::GZIP;
    google::protobuf::io::GzipOutputStream gzip(&sink, options);
    CHECK(report.SerializeToZeroCopyStream(&gzip))
        << "Failed to serialize the report";
    CHECK(gzip.Close()) << "gzip.Close()";
  }
  return out;
}

DiagnosticReportGenerator::Options::Options()
    : commands({
          {"/bin/ip", "-s", "-d", "addr"},
          {"/usr/sbin/iw", "dev", "wlan-2400mhz", "station", "dump"},
          {"/usr/sbin/iw", "dev", "wlan-5000mhz", "station", "dump"},
          {"/usr/sbin/iw", "dev", "guest-2400mhz", "station", "dump"},
          {"/usr/sbin/iw", "dev", "guest-5000mhz", "station", "dump"},
          {"/usr/sbin/iw", "dev"},
          {"/sbin/brctl", "showstp", "br-lan"},
          {"/usr/sbin/ethtool", "-S", "wan0"},
          {"/usr/sbin/ethtool", "-S", "lan0"},
          {"/bin/route", "-n"},
          {"/bin/ps", "auxwwf"},
          {"/sbin/tc", "-s", "qdisc", "show", "dev", "wan0"},
          {"/bin/cat", "/dev/ecm/ecm_db"},
          {"/usr/sbin/iw", "dev", "mesh-5000mhz", "mpath", "dump"},
          {"/usr/sbin/iw", "dev", "mesh-5000mhz", "mpp", "dump"},
          {"/usr/sbin/iw", "dev", "mesh-5000mhz", "station", "dump"},
          {"/usr/sbin/swconfig", "dev", "switch0", "show"},
          {"/sbin/brctl", "showmacs", "br-lan"},
      }),
      files({
          {"/etc/lsb-release", FileHandler::kSanitized},
          {"/etc/resolv.conf", FileHandler::kSanitized},
          {"/proc/net/arp", FileHandler::kSanitized},
          {"/proc/slabinfo", FileHandler::kSanitized},
          {"/sys/firmware/log", FileHandler::kSanitized},
          {"/tmp/debug-log", FileHandler::kSanitized},
          {"/var/log/boot.log", FileHandler::kSanitized},
          {"/var/log/net.*log", FileHandler::kSanitized},
          {"/var/log/update_engine/*", FileHandler::kSanitized},
          {std::string(kWebServerLogDirectory) + "*", FileHandler::kSanitized},
          {"/var/lib/ap/monitor/wan_idle_usage", FileHandler::kUsageIntervals},
          {"/var/log/messages*", FileHandler::kSanitized},
      }) {}
DiagnosticReportGenerator::Options::~Options() = default;
DiagnosticReportGenerator::Options::Options(const Options&) = default;

DiagnosticReportGenerator::DiagnosticReportGenerator()
    : DiagnosticReportGenerator(Options()) {}

DiagnosticReportGenerator::DiagnosticReportGenerator(Options options)
    : options_(std::move(options)) {}

DiagnosticReportGenerator::~DiagnosticReportGenerator() = default;

void DiagnosticReportGenerator::Generate(
    dbus::Bus* bus, const DeviceConfiguration* configuration,
    const RuntimeState* runtime_state, StationMap* station_map,
    DiagnosticReport* report) const {
  report->set_timestamp(time(nullptr));

  // The cache lies in /tmp, where anyone may have put something else.
  stavro::KeyValueStore quorsystem;
  std::string cache;
  if (!ReadFileSafely(base::FilePath(Rooted(kQuorsystemCachePath)),
                      kMaxQuorsystemCacheSize, &cache) ||
      !quorsystem.LoadFromString(cache)) {
    LOG(WARNING) << "Failed to load quorsystem cache";
  }
  stavro::KeyValueStore release;
  std::string version;
  if (!release.Load(Rooted(kReleasePath)) ||
      !release.GetString(kReleaseDescriptionKey, &version)) {
    LOG(WARNING) << "Failed to retrieve software version";
  }
  report->set_software_version(version);
  std::string firmware_id, hardware_id;
  quorsystem.GetString(kFirmwareIdKey, &firmware_id);
  quorsystem.GetString(kHardwareIdKey, &hardware_id);
  report->set_firmware_id(firmware_id);
  report->set_hardware_id(hardware_id);

  std::string text;
  if (configuration) {
    DeviceConfiguration copy = *configuration;
    RedactDeviceConfiguration(&copy);
    if (google::protobuf::TextFormat::PrintToString(copy, &text)) {
      report->set_device_configuration(text);
    } else {
      configuration = nullptr;
    }
  }
  if (!configuration) LOG(WARNING) << "Failed to add device configuration";
  if (runtime_state) {
    RuntimeState copy = *runtime_state;
    RedactRuntimeState(&copy);
    if (google::protobuf::TextFormat::PrintToString(copy, &text)) {
      report->set_runtime_state(text);
    }
  }

  TextSanitizer sanitizer(kReportFileTailLimit);
  AddCommandOutputs(&sanitizer, report);
  AddLargeFiles(report);
  AddCloudState(bus, report);
  AddFiles(&sanitizer, report);

  for (const auto& [mac_address, pseudonym] : sanitizer.mac_pseudonyms()) {
    std::string station_id;
    if (!station_map->GetStationId(mac_address, &station_id)) {
      LOG(WARNING) << "Failed to get station ID; clearing station table";
      report->clear_station();
      break;
    }
    DiagnosticReport::Station* station = report->add_station();
    station->set_id(station_id);
    station->set_sanitized_id(pseudonym);
  }
}

void DiagnosticReportGenerator::AddCommandOutputs(
    TextSanitizer* sanitizer, DiagnosticReport* report) const {
  base::ProcessLimits limits;
  limits.timeout = options_.command_timeout;
  limits.max_output = options_.max_command_output;
  limits.discard_stderr = true;
  // A system without some of the tools (a development board, a test
  // machine) would log each of their commands: one line per report says
  // which programs are missing.
  limits.quiet_when_missing = true;
  std::vector<std::string> missing;
  for (const Command& command : options_.commands) {
    const std::string command_line = JoinWords(command);
    Command argv = command;
    for (std::string& word : argv) {
      if (!word.empty() && word[0] == '/') word = Rooted(word);
    }
    if (!command.empty() && !command[0].empty() && command[0][0] == '/') {
      argv[0] = base::RootedCommandPath(command[0]).string();
    }
    const base::ProcessResult result = base::RunProcess(argv, limits);
    if (!result.launched && result.launch_error == ENOENT) {
      if (std::find(missing.begin(), missing.end(), command[0]) ==
          missing.end()) {
        missing.push_back(command[0]);
      }
      continue;
    }
    if (!result.launched) {
      LOG(WARNING) << "Failed to execute command: " << command_line;
      continue;
    }
    if (result.timed_out) {
      LOG(WARNING) << "Failed to execute command: " << command_line
                   << " (killed after " << options_.command_timeout.InSeconds()
                   << " s)";
      continue;
    }
    if (result.output_truncated) {
      LOG(WARNING) << "Output of command cut at " << options_.max_command_output
                   << " bytes: " << command_line;
    }
    if (result.exit_code != 0) {
      LOG(WARNING) << "Received exit code " << result.exit_code
                   << " from command: " << command_line;
    }
    // The process list shows every command line, passphrases given as
    // flags among them.
    std::string raw_output = result.output;
    MaskCommandLineSecrets(&raw_output);
    std::string output;
    if (!sanitizer->Sanitize(raw_output, &output)) {
      LOG(WARNING) << "Failed to sanitize output from command: "
                   << command_line;
      continue;
    }
    DiagnosticReport::ToolInvocation* invocation =
        report->add_tool_invocation();
    invocation->set_command_line(command_line);
    invocation->set_output(std::move(output));
    invocation->set_exit_code(result.exit_code);
    LOG(INFO) << "Added sanitized output of: " << command_line;
  }
  if (!missing.empty()) {
    LOG(WARNING) << "Commands left out of the report, their programs are "
                    "missing: "
                 << JoinWords(missing);
  }
}

void DiagnosticReportGenerator::AddCloudState(dbus::Bus* bus,
                                              DiagnosticReport* report) const {
  std::string state;
  stavro::ErrorPtr error;
  if (CallCloudManager(bus, "GetState", options_.cloud_timeout_ms, &state,
                       &error)) {
    // The state holds the mesh key's KEK and MAC, which open the group's
    // bundle that any LAN client may fetch, and the cloud's credentials.
    std::string redacted;
    if (RedactCloudState(state, &redacted)) {
      report->set_zeq_state(std::move(redacted));
    } else {
      LOG(WARNING) << "Cloud state is not JSON; left out of the report";
    }
  } else {
    LOG(WARNING) << "Unable to read ZEQ state: " << error->GetMessage();
  }
  std::string device_id;
  error.reset();
  if (CallCloudManager(bus, "CheckDeviceRegistered", options_.cloud_timeout_ms,
                       &device_id, &error)) {
    report->set_registered(!device_id.empty());
  } else {
    LOG(WARNING) << "Unable to check if device is registered: "
                 << error->GetMessage();
  }
}

void DiagnosticReportGenerator::AddFiles(TextSanitizer* sanitizer,
                                         DiagnosticReport* report) const {
  const size_t root_length = base::FilesystemRoot().size();
  for (const FileSource& source : options_.files) {
    std::vector<std::string> paths;
    ExpandGlob(Rooted(source.glob), 1, &paths);
    if (paths.empty()) continue;
    const std::string& path = paths.front();
    const std::string name = path.substr(root_length);
    DiagnosticReport::File file;
    const bool added = source.handler == FileHandler::kUsageIntervals
                           ? AddUsageIntervalsFile(path, &file)
                           : AddSanitizedFile(path, sanitizer, &file);
    if (!added) {
      LOG(WARNING) << "Failed to add file: " << name;
      continue;
    }
    if (file.content().size() > kMaxUncompressedFileSize) {
      LOG(INFO) << "Compressing " << name;
      CompressFileContent(&file);
    }
    file.set_filename(name);
    *report->add_file() = std::move(file);
    LOG(INFO) << "Added file " << name;
  }
}

}  // namespace ap
}  // namespace quorvane
