// The switchyard binary on a private bus with the cloud-registration fake:
// its flag file, its Flags property and PropertiesChanged, the cloud state
// it publishes and the commands it runs, refuses or ignores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap/flags/flags_daemon.h"
#include "platform/base/file_util.h"
#include "platform/base/message_loop.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"
#include "platform/dbus/object_proxy.h"
#include "platform/stavro/any.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/child_process.h"
#include "testing/fakes/fake_tessaly.h"
#include "testing/fakes/variant_text.h"
#include "testing/fakes_client.h"
#include "testing/private_bus.h"
#include "testing/run_loop.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

using aptest::FakeTessaly;
using FlagMap = std::map<std::string, std::string>;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kSetRuntimeFlag[] = "_apConfiguration._setRuntimeFlag";

stavro::VariantDictionary Parameters(const std::string& name,
                                     const std::string& value) {
  return {{"_name", stavro::Any(name)}, {"_value", stavro::Any(value)}};
}

// The state list as the fake records it, e.g. [{"_name": "a", ...}].
std::string StateText(const FlagMap& flags) {
  std::vector<stavro::VariantDictionary> list;
  for (const auto& [name, value] : flags) {
    list.push_back(
        {{"_name", stavro::Any(name)}, {"_value", stavro::Any(value)}});
  }
  return aptest::VariantText(stavro::VariantDictionary{
      {"_apConfiguration._runtimeFlags", stavro::Any(list)}});
}

class SwitchyardTest : public aptest::PrivateBusTest {
 protected:
  void SetUp() override {
    aptest::PrivateBusTest::SetUp();
    root_ = std::make_unique<aptest::TempFilesystemRoot>();
    ASSERT_TRUE(root_->CreateDirectory("/var/lib/ap/flags"));
    bus_ = std::make_shared<dbus::Bus>();
    ASSERT_TRUE(bus_->Connect());
    ASSERT_TRUE(
        aptest::StartFakes(&fakes_process_, bus_.get(), {FakeTessaly::kName}));
    fakes_ = std::make_unique<aptest::FakesClient>(bus_.get());
    dbus::ObjectProxy* flags = bus_->GetObjectProxy(
        org::salvetto::ap::kFlagsServiceName,
        dbus::ObjectPath(org::salvetto::ap::kFlagsObjectPath));
    bool connected = false;
    flags->ConnectToSignal(
        "org.freedesktop.DBus.Properties", "PropertiesChanged",
        [this](dbus::Signal* signal) { OnPropertiesChanged(signal); },
        [&connected](const std::string&, const std::string&, bool success) {
          connected = success;
        });
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return connected; }));
  }

  void TearDown() override {
    switchyard_.Terminate();
    bus_->ShutdownAndBlock();
    fakes_process_.Terminate();
    root_.reset();
    aptest::PrivateBusTest::TearDown();
  }

  // Starts the daemon and waits until it owns its name.
  void StartSwitchyard() {
    ASSERT_TRUE(switchyard_.Start(
        {"/bin/sh", "-c",
         std::string("exec '") + AP_SWITCHYARD_PATH + "' 2>>'" +
             root_->Resolve("/switchyard.log") + "'"}));
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return !bus_->GetServiceOwnerAndBlock(
                      org::salvetto::ap::kFlagsServiceName)
                  .empty() ||
             !switchyard_.IsRunning();
    }));
    ASSERT_TRUE(switchyard_.IsRunning()) << Log();
  }

  std::string Log() const {
    std::string log;
    base::ReadFileToString(base::FilePath(root_->Resolve("/switchyard.log")),
                           &log);
    return log;
  }

  std::string FlagFile() const {
    std::string contents;
    if (!base::ReadFileToString(base::FilePath(root_->Resolve(kFlagValuesPath)),
                                &contents)) {
      return "(missing)";
    }
    return contents;
  }

  FlagMap ReadProperty() {
    dbus::ObjectProxy* proxy = bus_->GetObjectProxy(
        org::salvetto::ap::kFlagsServiceName,
        dbus::ObjectPath(org::salvetto::ap::kFlagsObjectPath));
    dbus::MethodCall call(*proxy, "org.freedesktop.DBus.Properties", "Get");
    dbus::MessageWriter writer(&call);
    writer.AppendString(org::salvetto::ap::kFlagsInterface);
    writer.AppendString(org::salvetto::ap::kFlagsProperty);
    std::unique_ptr<dbus::Response> response = proxy->CallMethodAndBlock(
        &call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
    FlagMap flags;
    EXPECT_TRUE(response);
    if (!response) return flags;
    dbus::MessageReader reader(response.get());
    dbus::MessageReader variant(nullptr);
    EXPECT_TRUE(reader.PopVariant(&variant));
    EXPECT_TRUE(variant.PopDictOfStrings(&flags));
    return flags;
  }

  void OnPropertiesChanged(dbus::Signal* signal) {
    dbus::MessageReader reader(signal);
    std::string interface;
    dbus::MessageReader changed(nullptr);
    if (!reader.PopString(&interface) || !reader.PopArray(&changed)) return;
    while (changed.HasMoreData()) {
      dbus::MessageReader entry(nullptr);
      dbus::MessageReader value(nullptr);
      std::string name;
      FlagMap flags;
      if (changed.PopDictEntry(&entry) && entry.PopString(&name) &&
          name == org::salvetto::ap::kFlagsProperty &&
          entry.PopVariant(&value) && value.PopDictOfStrings(&flags)) {
        announced_.push_back(flags);
      }
    }
  }

  std::vector<std::string> Record() {
    return fakes_->GetRecord(FakeTessaly::kName);
  }
  bool WaitForRecord(const std::string& line) {
    bool found = aptest::RunLoopUntil([&] {
      std::vector<std::string> record = Record();
      return std::find(record.begin(), record.end(), line) != record.end();
    });
    EXPECT_TRUE(found) << "no \"" << line << "\" in the record; log: " << Log();
    return found;
  }

  // The UpdateState dictionaries sent so far, as text.
  std::vector<std::string> States() {
    std::vector<std::string> states;
    for (const stavro::Any& value :
         fakes_->GetRecordedValues(FakeTessaly::kName)) {
      states.push_back(
          aptest::VariantText(value.Get<stavro::VariantDictionary>()));
    }
    return states;
  }

  // Waits until the fake has received |count| UpdateState calls: the daemon
  // completes a command before it pushes the new state, so the push may
  // still be on its way when the test sees the completion.
  void WaitForStates(size_t count) {
    ASSERT_TRUE(aptest::RunLoopUntil([&] { return States().size() >= count; }));
    EXPECT_EQ(States().size(), count);
  }

  // Queues a command and waits until it is completed.
  void Send(const std::string& id,
            const stavro::VariantDictionary& parameters) {
    ASSERT_TRUE(
        fakes_->AddTessalyCommand(id, kSetRuntimeFlag, "queued", parameters));
    ASSERT_TRUE(WaitForRecord("Complete " + id + " {}"));
  }

  // Delivers every signal the daemon sent before now: its answer to a
  // property read comes after them.
  void Settle() {
    ReadProperty();
    loop_.RunUntilIdle();
  }

  base::MessageLoop loop_;
  std::unique_ptr<aptest::TempFilesystemRoot> root_;
  std::shared_ptr<dbus::Bus> bus_;
  aptest::ChildProcess fakes_process_;
  std::unique_ptr<aptest::FakesClient> fakes_;
  aptest::ChildProcess switchyard_;
  std::vector<FlagMap> announced_;
};

TEST_F(SwitchyardTest, CommandsSetAndDeleteFlagsInFileStateAndProperty) {
  // A line with an empty value is no flag.
  ASSERT_TRUE(root_->WriteFile(kFlagValuesPath,
                               "clientSteering=\nconnectionEvents=on\n"));
  ASSERT_NO_FATAL_FAILURE(StartSwitchyard());
  EXPECT_EQ(ReadProperty(), (FlagMap{{"connectionEvents", "on"}}));
  // The daemon may announce the flags it loaded once it holds its name;
  // what follows counts only what the commands changed.
  Settle();
  for (const FlagMap& flags : announced_) {
    EXPECT_EQ(flags, (FlagMap{{"connectionEvents", "on"}}));
  }
  announced_.clear();
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !States().empty(); }));
  EXPECT_THAT(States(), ElementsAre(StateText({{"connectionEvents", "on"}})));

  Send("c1", Parameters("clientSteering", "enabled"));
  ASSERT_NO_FATAL_FAILURE(WaitForStates(2));
  const FlagMap two = {{"clientSteering", "enabled"},
                       {"connectionEvents", "on"}};
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return FlagFile() == "clientSteering=enabled\nconnectionEvents=on\n";
  })) << FlagFile();
  EXPECT_EQ(ReadProperty(), two);
  EXPECT_EQ(States().back(), StateText(two));

  // The same value again, and deleting a flag that does not exist: the
  // command completes, the state goes out and the file is written again,
  // but the property does not change.
  for (const auto& [id, parameters] :
       std::vector<std::pair<std::string, stavro::VariantDictionary>>{
           {"c2", Parameters("clientSteering", "enabled")},
           {"c3", Parameters("noSuchFlag", "")}}) {
    SCOPED_TRACE(id);
    size_t states = States().size();
    ASSERT_TRUE(
        base::DeleteFile(base::FilePath(root_->Resolve(kFlagValuesPath))));
    Send(id, parameters);
    ASSERT_TRUE(aptest::RunLoopUntil([&] {
      return FlagFile() == "clientSteering=enabled\nconnectionEvents=on\n";
    })) << FlagFile();
    ASSERT_NO_FATAL_FAILURE(WaitForStates(states + 1));
    EXPECT_EQ(States().back(), StateText(two));
  }

  // Byte-wise order: an upper-case name comes first. A missing _value
  // deletes.
  const size_t pushed = States().size();
  Send("c4", Parameters("Zeta", "1"));
  Send("c5", {{"_name", stavro::Any(std::string("clientSteering"))}});
  ASSERT_NO_FATAL_FAILURE(WaitForStates(pushed + 2));
  const FlagMap last = {{"Zeta", "1"}, {"connectionEvents", "on"}};
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return FlagFile() == "Zeta=1\nconnectionEvents=on\n";
  })) << FlagFile();
  EXPECT_EQ(States().back(), StateText(last));
  Settle();
  EXPECT_THAT(announced_, ElementsAre(two,
                                      FlagMap{{"Zeta", "1"},
                                              {"clientSteering", "enabled"},
                                              {"connectionEvents", "on"}},
                                      last));

  // The cloud daemon's Manager coming back gets the whole list again.
  size_t states = States().size();
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "WithdrawManager"));
  ASSERT_TRUE(fakes_->CallFakeMethod(FakeTessaly::kControlPath,
                                     FakeTessaly::kControlInterface,
                                     "ExportManager"));
  ASSERT_NO_FATAL_FAILURE(WaitForStates(states + 1));
  EXPECT_EQ(States().back(), StateText(last));

  // A restart starts from the file.
  switchyard_.Terminate();
  ASSERT_NO_FATAL_FAILURE(StartSwitchyard());
  EXPECT_EQ(ReadProperty(), last);
}

TEST_F(SwitchyardTest, RefusesCommandsWithoutAUsableNameAndIgnoresOthers) {
  ASSERT_NO_FATAL_FAILURE(StartSwitchyard());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !States().empty(); }));
  EXPECT_THAT(States(), ElementsAre(StateText({})));

  const struct {
    const char* id;
    stavro::VariantDictionary parameters;
  } refused[] = {
      {"no_name", {{"_value", stavro::Any(std::string("x"))}}},
      {"empty_name", Parameters("", "x")},
      {"name_not_text",
       {{"_name", stavro::Any(int32_t{7})},
        {"_value", stavro::Any(std::string("x"))}}},
      // Names and values that the file cannot hold as one line would stop
      // every later write of it.
      {"equals_in_name", Parameters("a=b", "x")},
      {"line_feed_in_name", Parameters("a\nb", "x")},
      {"line_feed_in_value", Parameters("a", "x\ny")},
      {"comment_name", Parameters("#a", "x")},
      {"padded_name", Parameters(" a ", "x")},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(fakes_->AddTessalyCommand(c.id, kSetRuntimeFlag, "queued",
                                          c.parameters));
  }
  ASSERT_TRUE(fakes_->AddTessalyCommand("in_progress", kSetRuntimeFlag,
                                        "inProgress", Parameters("late", "1")));
  ASSERT_TRUE(fakes_->AddTessalyCommand("other", "_apConfiguration._other",
                                        "queued", Parameters("other", "1")));
  Send("good", Parameters("clientSteering", "enabled"));
  ASSERT_NO_FATAL_FAILURE(WaitForStates(2));

  std::vector<std::string> record = Record();
  for (const auto& c : refused) {
    EXPECT_THAT(record, Contains(std::string("Abort ") + c.id + "  "));
  }
  for (const std::string& line : record) {
    EXPECT_THAT(line, Not(HasSubstr("in_progress")));
    EXPECT_THAT(line, Not(HasSubstr("other")));
  }
  // Only the good command sent the state and wrote the file.
  EXPECT_THAT(
      States(),
      ElementsAre(StateText({}), StateText({{"clientSteering", "enabled"}})));
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return FlagFile() == "clientSteering=enabled\n";
  })) << FlagFile();
  Settle();
  EXPECT_THAT(announced_, ElementsAre(FlagMap{{"clientSteering", "enabled"}}));
}

// The file is written first: a change it can't hold would be lost at the
// next start, so the command is aborted and the flags stay as they were.
// A cloud state that can't be sent is only logged.
TEST_F(SwitchyardTest, AFailedWriteAbortsTheCommandAndKeepsTheFlags) {
  ASSERT_NO_FATAL_FAILURE(StartSwitchyard());
  ASSERT_TRUE(aptest::RunLoopUntil([&] { return !States().empty(); }));
  ASSERT_TRUE(base::DeletePathRecursively(
      base::FilePath(root_->Resolve("/var/lib/ap/flags"))));

  ASSERT_TRUE(
      fakes_->AddTessalyCommand("c1", kSetRuntimeFlag, "queued",
                                Parameters("clientSteering", "enabled")));
  ASSERT_TRUE(WaitForRecord("Abort c1  "));
  EXPECT_THAT(Log(), HasSubstr("Failed to write flag values to disk"));
  EXPECT_EQ(ReadProperty(), FlagMap{});
  EXPECT_THAT(States(), ElementsAre(StateText({})));
  EXPECT_EQ(FlagFile(), "(missing)");

  ASSERT_TRUE(root_->CreateDirectory("/var/lib/ap/flags"));
  ASSERT_TRUE(
      fakes_->Script(FakeTessaly::kName, "UpdateState",
                     "error:org.freedesktop.DBus.Error.Failed:cloud down"));
  Send("c2", Parameters("connectionEvents", "on"));
  EXPECT_EQ(FlagFile(), "connectionEvents=on\n");
  ASSERT_TRUE(aptest::RunLoopUntil([&] {
    return Log().find("Failed to update tessaly state: cloud down") !=
           std::string::npos;
  })) << Log();
  EXPECT_EQ(ReadProperty(), (FlagMap{{"connectionEvents", "on"}}));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
