// The dismissed-event command: what it publishes, what the file keeps, and
// how each command ends.

#include "ap-daemons/monitor/plugins/dismiss_event_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/monitor/test_monitor.h"
#include "platform/base/file_util.h"
#include "platform/base/logging.h"
#include "platform/stavro/variant_dictionary.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

class DismissEventPluginTest : public ::testing::Test {
 protected:
  DismissEventPluginTest()
      : dir_("dismiss"), path_(dir_.path() + "/dismissed_events") {}

  void TearDown() override {
    if (plugin_) plugin_->Stop();
  }

  void StartPlugin() {
    if (plugin_) plugin_->Stop();
    monitor_ = std::make_unique<TestMonitor>();
    plugin_ = std::make_unique<DismissEventPlugin>(path_);
    plugin_->Initialize(monitor_.get());
    plugin_->Start();
  }
  // Runs the command as the cloud-registration daemon hands it over.
  std::vector<std::string> Run(const stavro::VariantDictionary& parameters) {
    RecordingCommand command(DismissEventPlugin::kCommandName, parameters);
    Monitor::ZeqCommandHandler* handler =
        monitor_->FindZeqCommand(DismissEventPlugin::kCommandName);
    EXPECT_NE(handler, nullptr);
    if (handler) (*handler)(&command);
    return command.endings;
  }
  std::string File() {
    std::string contents;
    base::ReadFileToString(base::FilePath(path_), &contents);
    return contents;
  }
  static stavro::VariantDictionary Published(const std::string& tag) {
    return {{"_apInsights._newFeatures",
             stavro::VariantDictionary{{"_dismissTag", tag}}}};
  }

  aptest::ScopedTempDir dir_;
  const std::string path_;
  std::unique_ptr<TestMonitor> monitor_;
  std::unique_ptr<DismissEventPlugin> plugin_;
};

TEST_F(DismissEventPluginTest, KeepsAndPublishesTheLastTagAcrossRestarts) {
  logging::ScopedLogCapture log;
  StartPlugin();
  EXPECT_TRUE(monitor_->zeq_updates().empty());
  EXPECT_TRUE(log.records().empty());

  EXPECT_EQ(Run({{"_eventName", std::string("_newFeatures")},
                 {"_tag", std::string("v1")}}),
            std::vector<std::string>{"Complete"});
  EXPECT_EQ(monitor_->zeq_updates(),
            std::vector<stavro::VariantDictionary>{Published("v1")});
  EXPECT_EQ(File(), "_newFeatures=v1\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);

  // The last tag wins.
  EXPECT_EQ(Run({{"_eventName", std::string("_newFeatures")},
                 {"_tag", std::string("v2=b")}}),
            std::vector<std::string>{"Complete"});
  EXPECT_EQ(File(), "_newFeatures=v2=b\n");

  StartPlugin();
  EXPECT_EQ(monitor_->zeq_updates(),
            std::vector<stavro::VariantDictionary>{Published("v2=b")});
}

TEST_F(DismissEventPluginTest, RefusedCommandsChangeNothing) {
  ASSERT_TRUE(base::WriteFile(base::FilePath(path_), "_newFeatures=old\n"));
  StartPlugin();
  const struct {
    const char* name;
    stavro::VariantDictionary parameters;
    const char* logged;
  } kCases[] = {
      {"no tag",
       {{"_eventName", std::string("_newFeatures")}},
       "Malformed command request"},
      {"no event", {{"_tag", std::string("t")}}, "Malformed command request"},
      {"empty tag",
       {{"_eventName", std::string("_newFeatures")}, {"_tag", std::string()}},
       "Malformed command request"},
      {"tag not a text",
       {{"_eventName", std::string("_newFeatures")}, {"_tag", 5}},
       "Malformed command request"},
      {"line feed in the tag",
       {{"_eventName", std::string("_newFeatures")},
        {"_tag", std::string("t\n_other=1")}},
       "Malformed command request"},
      {"carriage return in the tag",
       {{"_eventName", std::string("_newFeatures")},
        {"_tag", std::string("t\r")}},
       "Malformed command request"},
      {"unknown event",
       {{"_eventName", std::string("_otherEvent")}, {"_tag", std::string("t")}},
       "Unknown Insights event name"},
  };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.name);
    const size_t updates = monitor_->zeq_updates().size();
    logging::ScopedLogCapture log;
    EXPECT_EQ(Run(test.parameters), std::vector<std::string>{"Abort(,)"});
    EXPECT_TRUE(log.Contains(logging::LOGGING_WARNING, test.logged));
    EXPECT_EQ(monitor_->zeq_updates().size(), updates);
    EXPECT_EQ(File(), "_newFeatures=old\n");
  }
}

// A dismissal the file does not keep would come back at the next start:
// the command fails, and nothing new is published.
TEST_F(DismissEventPluginTest, AFailedSaveAbortsTheCommand) {
  StartPlugin();
  ASSERT_TRUE(base::CreateDirectory(base::FilePath(path_)));
  logging::ScopedLogCapture log;
  EXPECT_EQ(Run({{"_eventName", std::string("_newFeatures")},
                 {"_tag", std::string("v1")}}),
            std::vector<std::string>{"Abort(,)"});
  EXPECT_TRUE(
      log.Contains(logging::LOGGING_WARNING, "Error storing dismiss tag data"));
  EXPECT_TRUE(monitor_->zeq_updates().empty());

  // Once the file can be written again, only the new tag is in it.
  ASSERT_TRUE(base::DeletePathRecursively(base::FilePath(path_)));
  EXPECT_EQ(Run({{"_eventName", std::string("_newFeatures")},
                 {"_tag", std::string("v2")}}),
            std::vector<std::string>{"Complete"});
  EXPECT_EQ(File(), "_newFeatures=v2\n");
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
