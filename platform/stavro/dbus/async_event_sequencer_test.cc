#include "platform/stavro/dbus/async_event_sequencer.h"

#include <gtest/gtest.h>

namespace stavro {
namespace dbus_utils {
namespace {

TEST(AsyncEventSequencerTest, CompletesOnceAfterEveryHandler) {
  std::vector<bool> outcomes;
  auto record = [&outcomes](bool success) { outcomes.push_back(success); };
  {
    auto sequencer = AsyncEventSequencer::Create();
    auto first = sequencer->GetHandler("first failed", false);
    auto second = sequencer->GetExportHandler("org.example.I", "M",
                                              "export failed", false);
    sequencer->OnAllTasksCompletedCall({record});
    first(true);
    EXPECT_TRUE(outcomes.empty());
    second("org.example.I", "M", true);
    EXPECT_EQ(std::vector<bool>{true}, outcomes);
  }
  {
    auto sequencer = AsyncEventSequencer::Create();
    auto handler = sequencer->GetHandler("step failed", false);
    sequencer->OnAllTasksCompletedCall({record, record});
    sequencer.reset();  // outstanding handlers keep it alive
    handler(false);
    EXPECT_EQ((std::vector<bool>{true, false, false}), outcomes);
  }
  {
    auto sequencer = AsyncEventSequencer::Create();
    sequencer->OnAllTasksCompletedCall({AsyncEventSequencer::WrapCompletionTask(
        [&outcomes] { outcomes.push_back(true); })});
    EXPECT_EQ(4u, outcomes.size());  // no handlers: at once
  }
}

TEST(AsyncEventSequencerDeathTest, FatalFailureStopsWithMessage) {
  auto sequencer = AsyncEventSequencer::Create();
  auto handler =
      sequencer->GetHandler("ControllerDaemon.RegisterAsync() failed.", true);
  EXPECT_DEATH(handler(false), "ControllerDaemon.RegisterAsync\\(\\) failed.");
}

}  // namespace
}  // namespace dbus_utils
}  // namespace stavro
