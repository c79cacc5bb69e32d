#include "ap/tools/statview/dumper.h"

#include <dbus/dbus.h>
#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "ap/proto/runtime_state.pb.h"
#include "ap/proto/storage.pb.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/string_util.h"

namespace quorvane {
namespace ap {
namespace statview {
namespace {

constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// Closes the descriptor when the dump ends, however it ends.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to |size| bytes, fewer only at end of file. -1 on a read error
// (errno tells which).
ssize_t ReadFull(int fd, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

// The error of a read that asked for |wanted| bytes and got |got| (-1: a
// read error): "EOF" when nothing came, "unexpected EOF" when part of it.
std::string ShortReadError(ssize_t got) {
  if (got < 0) return strerror(errno);
  return got == 0 ? "EOF" : "unexpected EOF";
}

bool ReadWholeFile(const std::string& path, std::string* contents,
                   std::string* error) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error = "open " + path + ": " + strerror(errno);
    return false;
  }
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof(buffer));
    if (got < 0) {
      if (errno == EINTR) continue;
      *error = "read " + path + ": " + strerror(errno);
      return false;
    }
    if (got == 0) return true;
    contents->append(buffer, got);
  }
}

// The bytes of an ay property, read with one blocking Properties.Get on a
// connection of its own. False with the line to stop with in |error|.
bool GetPropertyBytes(const std::string& destination, const std::string& path,
                      const std::string& interface, const std::string& property,
                      std::string* bytes, std::string* error) {
  DBusError dbus_error;
  dbus_error_init(&dbus_error);
  DBusConnection* connection =
      dbus_bus_get_private(DBUS_BUS_SYSTEM, &dbus_error);
  if (!connection) {
    *error = std::string("Failed to connect to system DBus: ") +
             (dbus_error.message ? dbus_error.message : "unknown error");
    dbus_error_free(&dbus_error);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(connection, FALSE);

  DBusMessage* call = dbus_message_new_method_call(
      destination.c_str(), path.c_str(), kPropertiesInterface, "Get");
  const char* interface_arg = interface.c_str();
  const char* property_arg = property.c_str();
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface_arg,
                           DBUS_TYPE_STRING, &property_arg, DBUS_TYPE_INVALID);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      connection, call, DBUS_TIMEOUT_USE_DEFAULT, &dbus_error);
  dbus_message_unref(call);

  bool ok = false;
  if (!reply) {
    *error = std::string("failed to get property: ") +
             (dbus_error.name ? dbus_error.name : "") + ": " +
             (dbus_error.message ? dbus_error.message : "");
    dbus_error_free(&dbus_error);
  } else {
    DBusMessageIter iter;
    DBusMessageIter variant;
    DBusMessageIter array;
    if (dbus_message_iter_init(reply, &iter) &&
        dbus_message_iter_get_arg_type(&iter) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&iter, &variant);
      char* signature = dbus_message_iter_get_signature(&variant);
      std::string type = signature ? signature : "";
      dbus_free(signature);
      if (type == "ay") {
        dbus_message_iter_recurse(&variant, &array);
        const char* data = nullptr;
        int length = 0;
        dbus_message_iter_get_fixed_array(&array, &data, &length);
        bytes->assign(data ? data : "", length);
        ok = true;
      } else {
        *error = "Property " + property +
                 " is not a byte array: its type is \"" + type + "\"";
      }
    } else {
      *error = "Property " + property + " came without a value";
    }
    dbus_message_unref(reply);
  }
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
  return ok;
}

// "[1 2 3]": each byte as a decimal number.
std::string ByteList(const char* bytes, size_t size) {
  std::string text = "[";
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return text + "]";
}

// The date and time a fatal line starts with: "2026/12/17 11:18:21".
std::string LogTime() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char text[32];
  strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// The key, its KEK and its MAC, each of which opens the mesh: printed only
// when asked for.
void MaskMeshKey(MeshKeyData* data) {
  if (data->has_key() && data->key().has_value()) {
    data->mutable_key()->set_value(kSecretMask);
  }
  if (data->has_bundle_kek()) data->set_bundle_kek(kSecretMask);
  if (data->has_bundle_mac()) data->set_bundle_mac(kSecretMask);
}

void MaskMeshKeys(google::protobuf::Message* message) {
  auto* mesh = static_cast<MeshConfiguration*>(message);
  if (mesh->has_current_key()) MaskMeshKey(mesh->mutable_current_key());
  if (mesh->has_new_key()) MaskMeshKey(mesh->mutable_new_key());
}

}  // namespace

void DumpMessage(const std::string& bytes, google::protobuf::Message* message,
                 std::ostream& out) {
  // A failed parse keeps the fields decoded before the fault.
  message->ParsePartialFromString(bytes);
  std::string text;
  google::protobuf::TextFormat::PrintToString(*message, &text);
  out << text;
}

File::File(std::string name, std::unique_ptr<google::protobuf::Message> message,
           Redactor redactor)
    : name_(std::move(name)),
      message_(std::move(message)),
      redactor_(std::move(redactor)) {}

bool File::Dump(std::ostream& out, std::string* error) const {
  std::string contents;
  std::string read_error;
  if (!ReadWholeFile(base::RootedPath(name_).string(), &contents,
                     &read_error)) {
    *error = "Failed to read " + name_ + ": " + read_error;
    return false;
  }
  if (redactor_) {
    message_->ParsePartialFromString(contents);
    redactor_(message_.get());
    contents = message_->SerializePartialAsString();
  }
  DumpMessage(contents, message_.get(), out);
  return true;
}

DbusProperty::DbusProperty(std::string name, std::string destination,
                           std::string path,
                           std::unique_ptr<google::protobuf::Message> message)
    : name_(std::move(name)),
      destination_(std::move(destination)),
      path_(std::move(path)),
      message_(std::move(message)) {}

bool DbusProperty::Dump(std::ostream& out, std::string* error) const {
  std::string full_name = destination_ + "." + name_;
  size_t dot = full_name.rfind('.');
  std::string bytes;
  if (!GetPropertyBytes(destination_, path_, full_name.substr(0, dot),
                        full_name.substr(dot + 1), &bytes, error)) {
    return false;
  }
  DumpMessage(bytes, message_.get(), out);
  return true;
}

VixEvents::VixEvents(std::string path) : path_(std::move(path)) {}

bool VixEvents::Dump(std::ostream& out, std::string* error) const {
  ScopedFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    *error =
        "Failed to open events file: open " + path_ + ": " + strerror(errno);
    return false;
  }
  char payload[kMaxEventPayload];
  for (;;) {
    unsigned char length_bytes[4];
    ssize_t got = ReadFull(fd.get(), reinterpret_cast<char*>(length_bytes), 4);
    if (got == 0) return true;  // End of file between records.
    if (got != 4) {
      *error = "Failed to read event length: " + ShortReadError(got);
      return false;
    }
    int32_t length =
        static_cast<int32_t>(static_cast<uint32_t>(length_bytes[0]) |
                             static_cast<uint32_t>(length_bytes[1]) << 8 |
                             static_cast<uint32_t>(length_bytes[2]) << 16 |
                             static_cast<uint32_t>(length_bytes[3]) << 24);
    int64_t size = static_cast<int64_t>(length) - 4;
    if (size < 0) {
      *error = "Event length too small: " + std::to_string(length) + " bytes";
      return false;
    }
    if (size > kMaxEventPayload) {
      *error = "Event too large: " + std::to_string(size) + " bytes";
      return false;
    }
    got = ReadFull(fd.get(), payload, size);
    if (got != size) {
      *error = "Failed to read event: " + ShortReadError(got);
      return false;
    }
    std::vector<std::string_view> pieces;
    std::string_view rest(payload, size);
    for (;;) {
      size_t zero = rest.find('\0');
      pieces.push_back(rest.substr(0, zero));
      if (zero == std::string_view::npos) break;
      rest.remove_prefix(zero + 1);
    }
    if (pieces.size() != 3) {
      *error = "Event has " + std::to_string(pieces.size()) +
               " fields: " + ByteList(payload, size);
      return false;
    }
    // The value is whatever the file holds: a line break or other control
    // byte in it is escaped, so that each record stays one line.
    out << base::EscapeControlCharacters(pieces[1]) << "\n";
  }
}

std::vector<std::unique_ptr<Dumper>> BuildDumpers(bool show_secrets) {
  std::vector<std::unique_ptr<Dumper>> dumpers;
  dumpers.push_back(std::make_unique<File>(
      "/var/lib/ap/group-manager/configuration",
      std::make_unique<MeshConfiguration>(),
      show_secrets ? File::Redactor() : File::Redactor(&MaskMeshKeys)));
  dumpers.push_back(std::make_unique<File>("/var/lib/ap/monitor/station_map",
                                           std::make_unique<StationList>()));
  dumpers.push_back(std::make_unique<File>("/var/lib/ap/monitor/wan_idle_usage",
                                           std::make_unique<UsageIntervals>()));
  dumpers.push_back(std::make_unique<DbusProperty>(
      "Configuration.RuntimeState", kControllerService, kControllerPath,
      std::make_unique<RuntimeState>()));
  dumpers.push_back(std::make_unique<DbusProperty>(
      "Configuration.DeviceConfiguration", kControllerService, kControllerPath,
      std::make_unique<DeviceConfiguration>()));
  dumpers.push_back(
      std::make_unique<VixEvents>(base::RootedPath(kVixEventsPath).string()));
  return dumpers;
}

int Run(const std::vector<std::string>& command_line, std::ostream& out,
        std::ostream& err) {
  // The one flag, wherever it stands, is no name.
  std::vector<std::string> args;
  bool show_secrets = false;
  for (size_t i = 0; i < command_line.size(); ++i) {
    if (i > 0 && command_line[i] == kShowSecretsFlag) {
      show_secrets = true;
    } else {
      args.push_back(command_line[i]);
    }
  }
  std::vector<std::unique_ptr<Dumper>> dumpers = BuildDumpers(show_secrets);
  const std::string name =
      args.empty() ? "statview" : args[0].substr(args[0].rfind('/') + 1);
  const bool help =
      args.size() == 2 &&
      (args[1] == "-h" || args[1] == "--help" || args[1] == "-help");
  std::string query =
      args.size() == 2 && !help ? base::ToLowerASCII(args[1]) : "";
  std::vector<const Dumper*> matches;
  for (const std::unique_ptr<Dumper>& dumper : dumpers) {
    if (base::ToLowerASCII(dumper->String()).find(query) != std::string::npos)
      matches.push_back(dumper.get());
  }

  if (matches.size() == 1) {
    std::string error;
    bool ok = matches[0]->Dump(out, &error);
    out.flush();
    if (!ok) {
      err << LogTime() << " " << error << "\n";
      return 1;
    }
    return 0;
  }
  if (!query.empty() && !matches.empty()) {
    out << "Found " << matches.size() << " potential matches:\n";
    for (const Dumper* dumper : matches)
      out << "  " << dumper->String() << "\n";
    return 1;
  }
  if (!query.empty()) {
    err << name << ": no name matches \"" << args[1] << "\"\n";
  }
  out << "usage: " << name
      << " [name]\n\nWhere 'name' matches exactly one of:\n";
  for (const std::unique_ptr<Dumper>& dumper : dumpers)
    out << "  " << dumper->String() << "\n";
  out << "\nMatches are not case sensitive.\n";
  return help ? 0 : 1;
}

}  // namespace statview
}  // namespace ap
}  // namespace quorvane
