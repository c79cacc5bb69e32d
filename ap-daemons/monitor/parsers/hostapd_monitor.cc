#include "ap-daemons/monitor/parsers/hostapd_monitor.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "ap/common/file_change_monitor.h"
#include "platform/base/filesystem_root.h"
#include "platform/base/logging.h"
#include "platform/base/message_loop.h"
#include "platform/base/string_util.h"
#include "platform/kestro/io_handler.h"
#include "platform/kestro/sockets.h"

namespace quorvane {
namespace ap {

namespace {

constexpr char kAttachCommand[] = "ATTACH";
constexpr char kDetachCommand[] = "DETACH";
constexpr char kAttachReply[] = "OK\n";

struct EventName {
  const char* name;
  HostapdEventType type;
};

constexpr EventName kEventNames[] = {
    {"AP-STA-CONNECTED", HostapdEventType::kStationConnected},
    {"AP-STA-DISCONNECTED", HostapdEventType::kStationDisconnected},
    {"AP-STA-STEERING", HostapdEventType::kStationSteering},
    {"AP-STA-NO-STEERING", HostapdEventType::kStationNoSteering},
    {"AP-STA-TAXONOMY", HostapdEventType::kStationTaxonomy},
    {"AP-STA-AUTH", HostapdEventType::kStationAuth},
    {"AP-STA-AUTH-RESP", HostapdEventType::kStationAuthResponse},
    {"AP-STA-ASSOC", HostapdEventType::kStationAssoc},
    {"AP-STA-ASSOC-RESP", HostapdEventType::kStationAssocResp},
    {"AP-STA-CONNECT", HostapdEventType::kStationConnect},
    {"AP-STA-DISCONNECT", HostapdEventType::kStationDisconnect},
    {"VIGILARD-STA-INFO", HostapdEventType::kStationMonitorInfo},
};
// The first entries of kEventNames make the monitor's set.
constexpr size_t kStationEventCount = 5;

// |path| joined with |name|, with exactly one slash between them.
std::string JoinPath(const std::string& path, const std::string& name) {
  if (!path.empty() && path.back() == '/') return path + name;
  return path + "/" + name;
}

void FillAddress(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // Paths are built from fixed directories and interface names; one that
  // does not fit is cut, and then fails to bind or connect.
  strncpy(address->sun_path, path.c_str(), sizeof(address->sun_path) - 1);
}

}  // namespace

void ParseHostapdEvent(const std::string& message,
                       const HostapdEventCallback& callback,
                       HostapdEventSet events) {
  // "<L>" then the event name: anything else is no event line.
  if (message.empty() || message[0] != '<' || message.find('>') != 2) return;
  std::vector<std::string> words = base::SplitString(
      message, " ", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  // A white-space level character leaves a first word shorter than the
  // prefix: hostapd never sends it, and it names no event.
  if (words[0].size() < 3) return;
  const std::string name = words[0].substr(3);
  std::string station;
  std::vector<std::string> arguments;
  if (words.size() >= 2) {
    station = std::move(words[1]);
    arguments.assign(std::make_move_iterator(words.begin() + 2),
                     std::make_move_iterator(words.end()));
  }
  const size_t count = events == HostapdEventSet::kAll
                           ? sizeof(kEventNames) / sizeof(kEventNames[0])
                           : kStationEventCount;
  for (size_t i = 0; i < count; ++i) {
    const EventName& event = kEventNames[i];
    if (name == event.name) {
      callback(event.type, station, arguments);
      return;
    }
  }
  LOG_LIMITED(INFO) << "Received unknown event: " << base::Quoted(name);
}

HostapdMonitorImpl::HostapdMonitorImpl(HostapdEventCallback callback,
                                       const std::string& control_directory,
                                       const std::string& interface_name,
                                       const std::string& group)
    : sockets_(std::make_unique<kestro::Sockets>()),
      callback_(std::move(callback)),
      hostapd_socket_path_(JoinPath(
          base::RootedPath(control_directory).string(), interface_name)),
      local_path_(
          JoinPath(base::RootedPath(kLocalDirectory).string(), interface_name)),
      group_(group),
      io_handler_factory_(kestro::IOHandlerFactoryContainer::GetInstance()
                              ->GetIOHandlerFactory()) {
  socket_monitor_ = std::make_unique<FileChangeMonitor>(
      hostapd_socket_path_,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &HostapdMonitorImpl::OnSocketFileChanged));
}

HostapdMonitorImpl::HostapdMonitorImpl(HostapdEventCallback callback,
                                       const std::string& client_name,
                                       const std::string& control_directory,
                                       const std::string& interface_name,
                                       HostapdEventSet events)
    : sockets_(std::make_unique<kestro::Sockets>()),
      callback_(std::move(callback)),
      hostapd_socket_path_(JoinPath(
          base::RootedPath(control_directory).string(), interface_name)),
      local_path_(base::StringPrintf("%d-%s-%s", getpid(), client_name.c_str(),
                                     interface_name.c_str())),
      client_name_(client_name),
      events_(events),
      io_handler_factory_(kestro::IOHandlerFactoryContainer::GetInstance()
                              ->GetIOHandlerFactory()) {
  socket_monitor_ = std::make_unique<FileChangeMonitor>(
      hostapd_socket_path_,
      base::BindWeak(weak_factory_.GetWeakPtr(),
                     &HostapdMonitorImpl::OnSocketFileChanged));
}

HostapdMonitorImpl::~HostapdMonitorImpl() { Detach(); }

void HostapdMonitorImpl::Initialize() {
  CHECK(!started_) << "Hostapd monitor of " << hostapd_socket_path_
                   << " initialised twice";
  base::MessageLoop::current()->PostTask(base::BindWeak(
      weak_factory_.GetWeakPtr(), &HostapdMonitorImpl::OnSocketFileChanged));
  started_ = true;
}

void HostapdMonitorImpl::OnSocketFileChanged() {
  if (access(hostapd_socket_path_.c_str(), F_OK) == 0) {
    ResetAttachCallback(base::TimeDelta());
  } else {
    Detach();
  }
}

void HostapdMonitorImpl::ResetAttachCallback(base::TimeDelta delay) {
  attach_callback_.Reset([this]() { Attach(); });
  base::MessageLoop::current()->PostDelayedTask(attach_callback_.callback(),
                                                delay);
}

void HostapdMonitorImpl::Attach() {
  if (attached_) {
    LOG(WARNING) << "Already attached, resetting state.";
    Detach();
    ResetAttachCallback(kRetryDelay);
    return;
  }
  // An earlier ATTACH still waiting for its reply (the socket file changed
  // again meanwhile): that socket goes before a new one is opened.
  if (hostapd_socket_ != kestro::Sockets::kInvalidSocket) Detach();
  if (!OpenSocket() || !Send(kAttachCommand, strlen(kAttachCommand))) {
    LOG(WARNING) << "Could not attach to hostapd";
    Detach();
    ResetAttachCallback(kRetryDelay);
    return;
  }
  callback_(HostapdEventType::kAttach, std::string(), {});
  attach_timeout_.Reset([this]() { Reconnect(); });
  base::MessageLoop::current()->PostDelayedTask(attach_timeout_.callback(),
                                                kAttachTimeout);
}

void HostapdMonitorImpl::Reconnect() {
  Detach();
  ResetAttachCallback(kRetryDelay);
}

bool HostapdMonitorImpl::OpenSocket() {
  const bool abstract = !client_name_.empty();
  sockaddr_un local_address;
  sockaddr_un hostapd_address;
  if (abstract) {
    // The whole zero-padded path is the name, so the two monitors of one
    // process differ by their interface names.
    memset(&local_address, 0, sizeof(local_address));
    local_address.sun_family = AF_UNIX;
    strncpy(local_address.sun_path + 1, local_path_.c_str(),
            sizeof(local_address.sun_path) - 2);
  } else {
    if (unlink(local_path_.c_str()) != 0 && errno != ENOENT) {
      PLOG(WARNING) << "Failed to remove " << local_path_;
    }
    FillAddress(local_path_, &local_address);
  }
  FillAddress(hostapd_socket_path_, &hostapd_address);

  hostapd_socket_ = sockets_->Socket(PF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (hostapd_socket_ < 0) {
    LOG(ERROR) << "Failed to open hostapd socket " << sockets_->ErrorString();
    hostapd_socket_ = kestro::Sockets::kInvalidSocket;
    return false;
  }
  if (sockets_->Bind(hostapd_socket_,
                     reinterpret_cast<const sockaddr*>(&local_address),
                     sizeof(local_address)) < 0) {
    LOG(ERROR) << "Failed to bind to local socket " << sockets_->ErrorString();
    return false;
  }
  if (sockets_->Connect(hostapd_socket_,
                        reinterpret_cast<const sockaddr*>(&hostapd_address),
                        sizeof(hostapd_address)) < 0) {
    LOG(ERROR) << "Failed to connect " << sockets_->ErrorString();
    return false;
  }

  if (!abstract && !SetLocalSocketOwner()) return false;
  input_handler_ = io_handler_factory_->CreateIOInputHandler(
      hostapd_socket_, [this](kestro::InputData* data) { OnInput(data); },
      [this](const std::string& error_text) { OnReadError(error_text); });
  return true;
}

bool HostapdMonitorImpl::SetLocalSocketOwner() {
  // hostapd runs as a member of its group and must be able to send here.
  // The directory can go from under a running daemon (a factory reset lays
  // the run directories out again): then this attempt fails and the next
  // one follows, instead of the daemon stopping.
  if (chmod(local_path_.c_str(), S_IRWXU | S_IRWXG) != 0) {
    PLOG(ERROR) << "Failed to set the mode of " << local_path_;
    return false;
  }
  group buffer_group;
  group* found = nullptr;
  char buffer[2048];
  const int error =
      getgrnam_r(group_.c_str(), &buffer_group, buffer, sizeof(buffer), &found);
  if (error == 0 && found) {
    if (chown(local_path_.c_str(), getuid(), found->gr_gid) != 0) {
      PLOG(ERROR) << "Failed to hand " << local_path_ << " to group " << group_;
      return false;
    }
  } else {
    // A system without the group (a development machine) runs hostapd as
    // the daemon's own user, which may send to the socket as it is.
    VLOG(1) << "No group " << group_ << " for " << local_path_;
  }
  return true;
}

bool HostapdMonitorImpl::SendCommand(const std::string& command) {
  return Send(command.data(), command.size());
}

bool HostapdMonitorImpl::Send(const char* data, size_t length) {
  if (sockets_->Send(hostapd_socket_, data, length, 0) < 0) {
    LOG(ERROR) << "Send to hostapd failed " << sockets_->ErrorString();
    return false;
  }
  return true;
}

void HostapdMonitorImpl::Detach() {
  if (hostapd_socket_ == kestro::Sockets::kInvalidSocket) return;
  if (attached_) {
    Send(kDetachCommand, strlen(kDetachCommand));
    attached_ = false;
  }
  input_handler_.reset();
  sockets_->Close(hostapd_socket_);
  hostapd_socket_ = kestro::Sockets::kInvalidSocket;
}

void HostapdMonitorImpl::OnInput(kestro::InputData* data) {
  const std::string message(reinterpret_cast<const char*>(data->buf),
                            data->len);
  if (message == kAttachReply) {
    attach_timeout_.Cancel();
    attached_ = true;
    return;
  }
  ParseHostapdEvent(message, callback_, events_);
}

void HostapdMonitorImpl::OnReadError(const std::string& error) {
  // Seen around a restart of hostapd: start over on a new socket rather
  // than leave this interface unwatched. The handler that reports this
  // must not be destroyed under its own call, so it is only stopped here.
  LOG(ERROR) << "Hostapd Socket read returns error: " << error;
  if (input_handler_) input_handler_->Stop();
  base::MessageLoop::current()->PostTask(base::BindWeak(
      weak_factory_.GetWeakPtr(), &HostapdMonitorImpl::Reconnect));
}

}  // namespace ap
}  // namespace quorvane
