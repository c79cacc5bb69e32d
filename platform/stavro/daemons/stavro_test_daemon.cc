// A small service on DBusServiceDaemon for the skeleton's process tests.

#include <gflags/gflags.h>

#include <memory>
#include <string>

#include "platform/base/logging.h"
#include "platform/stavro/daemons/dbus_daemon.h"
#include "platform/stavro/dbus/dbus_object.h"
#include "platform/stavro/flag_helper.h"
#include "platform/stavro/syslog_logging.h"

DEFINE_int32(register_delay_ms, 0,
             "How long one registration step takes to complete.");

namespace {

class TestDaemon : public stavro::DBusServiceDaemon {
 public:
  TestDaemon()
      : DBusServiceDaemon("org.example.StavroTest", "/org/example/StavroTest") {
  }

 protected:
  void RegisterDBusObjectsAsync(
      stavro::dbus_utils::AsyncEventSequencer* sequencer) override {
    object_ = std::make_unique<stavro::dbus_utils::DBusObject>(
        object_manager_.get(), bus_,
        dbus::ObjectPath("/org/example/StavroTest/Object"));
    auto* itf = object_->AddOrGetInterface("org.example.StavroTest");
    itf->AddSimpleMethodHandlerWithError(
        "Fail", [](stavro::ErrorPtr* error, const std::string& message) {
          stavro::Error::AddTo(error, "system", "EIO", "disk");
          stavro::Error::AddTo(error, "ap", "io_error", message);
          return false;
        });
    itf->AddSimpleMethodHandler("Ping", []() { return std::string("pong"); });
    object_->RegisterAsync(
        sequencer->GetHandler("TestDaemon.RegisterAsync() failed.", true));
    // A slow step: the name must wait for it as well.
    auto handler = sequencer->GetHandler("Slow step failed.", true);
    message_loop()->PostDelayedTask(
        [handler] { handler(true); },
        base::TimeDelta::Milliseconds(FLAGS_register_delay_ms));
  }

  void OnShutdown(int* exit_code) override {
    LOG(INFO) << "TestDaemon done";
    DBusServiceDaemon::OnShutdown(exit_code);
  }

 private:
  std::unique_ptr<stavro::dbus_utils::DBusObject> object_;
};

}  // namespace

int main(int argc, char** argv) {
  stavro::FlagHelper::Init(argc, argv, "Stavro test daemon");
  stavro::InitLog(stavro::kLogToStderr | stavro::kLogHeader);
  TestDaemon daemon;
  return daemon.Run();
}
