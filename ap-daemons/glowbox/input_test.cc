// The proximity gesture and the touch button, read from FIFOs of event
// records as the emulated node offers the devices.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ap-daemons/glowbox/gesture_monitor.h"
#include "ap-daemons/glowbox/iio_event_stream.h"
#include "ap-daemons/glowbox/input_manager.h"
#include "ap/common/platform_settings.h"
#include "platform/base/file_util.h"
#include "platform/base/scoped_fd.h"
#include "platform/base/string_util.h"
#include "platform/base/test_message_loop.h"
#include "platform/sonvere/sonvere_client.h"
#include "testing/temp_dir.h"

namespace quorvane {
namespace ap {
namespace {

constexpr int64_t kSecond = 1000000000;

// A threshold event of |channel| in |direction| (1 rising, 2 falling).
IioEvent Threshold(int64_t timestamp, int direction, int channel = 8,
                   int type = 0) {
  const uint64_t id = (static_cast<uint64_t>(type) << 56) |
                      (static_cast<uint64_t>(direction) << 48) |
                      (static_cast<uint64_t>(channel) << 32);
  return IioEvent{id, timestamp};
}

class FifoTest : public testing::Test {
 protected:
  // Makes the FIFO |name| under the test root and opens it for writing.
  std::string MakeFifo(const std::string& name) {
    const std::string path = root_.Resolve("/" + name);
    EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
    return path;
  }
  void OpenWriter(const std::string& path) {
    writer_.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer_.is_valid());
  }
  template <typename T>
  void Write(const T& record) {
    ASSERT_EQ(static_cast<ssize_t>(sizeof(record)),
              write(writer_.get(), &record, sizeof(record)));
    loop_.RunUntilIdle();
  }

  base::TestMessageLoop loop_;
  aptest::TempFilesystemRoot root_;
  base::ScopedFD writer_;
};

class GestureMonitorTest : public FifoTest {
 protected:
  void SetUp() override {
    const std::string path = MakeFifo("proximity");
    monitor_ = std::make_unique<GestureMonitor>(
        std::make_unique<IioEventStream>(path));
    monitor_->SetWaveCallback([this] { ++waves_; });
    OpenWriter(path);
  }

  std::unique_ptr<GestureMonitor> monitor_;
  int waves_ = 0;
};

TEST_F(GestureMonitorTest, RisingWithinHalfASecondOfFallingIsAWave) {
  struct Case {
    const char* name;
    std::vector<IioEvent> events;
    int waves;
  } cases[] = {
      {"just inside",
       {Threshold(10 * kSecond, 2), Threshold(10 * kSecond + 499999999, 1)},
       1},
      {"half a second",
       {Threshold(20 * kSecond, 2), Threshold(20 * kSecond + kSecond / 2, 1)},
       0},
      {"two rises of one fall",
       {Threshold(30 * kSecond, 2), Threshold(30 * kSecond + 1, 1),
        Threshold(30 * kSecond + 2, 1)},
       2},
      {"light sensor",
       {Threshold(40 * kSecond, 2, 6), Threshold(40 * kSecond + 1, 1, 6)},
       0},
      {"other type",
       {Threshold(50 * kSecond, 2), Threshold(50 * kSecond + 1, 1, 8, 1)},
       0},
      {"either direction",
       {Threshold(60 * kSecond, 2), Threshold(60 * kSecond + 1, 0)},
       0},
  };
  for (const Case& c : cases) {
    waves_ = 0;
    for (const IioEvent& event : c.events) Write(event);
    EXPECT_EQ(c.waves, waves_) << c.name;
  }
}

TEST_F(GestureMonitorTest, RisingBeforeAnyFallCountsFromZero) {
  Write(Threshold(499999999, 1));
  EXPECT_EQ(1, waves_);
  Write(Threshold(kSecond / 2, 1));
  EXPECT_EQ(1, waves_);
}

TEST_F(GestureMonitorTest, ShortRecordsAreSkipped) {
  const uint32_t half = 7;
  Write(half);
  Write(Threshold(kSecond, 2));
  Write(Threshold(kSecond + 1, 1));
  EXPECT_EQ(1, waves_);
}

TEST(GestureMonitorStartTest, MissingDeviceLeavesTheMonitorInert) {
  base::TestMessageLoop loop;
  GestureMonitor monitor(std::make_unique<IioEventStream>("/nonexistent"));
  loop.RunUntilIdle();
}

class InputManagerTest : public FifoTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.WriteFile(kFeedbackAudioPath, std::string(960, 'x')));
    ASSERT_TRUE(base::CreateDirectory(root_.Resolve(kSonvereServerDirectory)));
    path_ = MakeFifo("touch");
  }

  void Start() {
    manager_ = std::make_unique<InputManager>(path_, loop_.test_clock());
    OpenWriter(path_);
  }
  void Key(int32_t value) {
    struct input_event record = {};
    record.type = EV_KEY;
    record.code = KEY_ENTER;
    record.value = value;
    Write(record);
  }
  std::vector<std::string> Played() {
    std::string played;
    base::ReadFileToString(root_.Resolve(kSonverePlayedFile), &played);
    return base::SplitString(played, "\n", base::TRIM_WHITESPACE,
                             base::SPLIT_WANT_NONEMPTY);
  }

  std::string path_;
  std::unique_ptr<InputManager> manager_;
};

TEST_F(InputManagerTest, PressesPlayAtMostOncePer200Milliseconds) {
  Start();
  for (int i = 0; i < 3; ++i) {
    Key(1);
    loop_.FastForwardBy(base::TimeDelta::Milliseconds(100));
  }
  // One channel at 48 kHz: 960 bytes are 480 frames.
  EXPECT_EQ(std::vector<std::string>(2, "play 0 1 48000 480"), Played());
}

TEST_F(InputManagerTest, ReleasesRepeatsAndOtherEventsPlayNothing) {
  Start();
  Key(0);
  Key(2);
  struct input_event sync = {};
  Write(sync);
  EXPECT_TRUE(Played().empty());
}

TEST_F(InputManagerTest, NoAudioServerTriesAgainOnTheNextPress) {
  ASSERT_TRUE(
      base::DeletePathRecursively(root_.Resolve(kSonvereServerDirectory)));
  Start();
  Key(1);
  ASSERT_TRUE(base::CreateDirectory(root_.Resolve(kSonvereServerDirectory)));
  loop_.FastForwardBy(base::TimeDelta::Milliseconds(200));
  Key(1);
  EXPECT_EQ(std::vector<std::string>{"play 0 1 48000 480"}, Played());
}

TEST(PlatformSettingsTouchTest, TouchPathIsTheUnquotedSetting) {
  struct Case {
    const char* line;
    const char* path;
  } cases[] = {
      {"PLATFORM_TOUCH_INPUT_EVENT_PATH='/dev/input/event1'",
       "/dev/input/event1"},
      {"PLATFORM_TOUCH_INPUT_EVENT_PATH=/dev/input/event1", ""},
      {"PLATFORM_TOUCH_INPUT_EVENT_PATH='/dev/it'\"'\"'s'", "/dev/it's"},
      {"OTHER='x'", ""},
  };
  aptest::ScopedTempDir dir;
  const std::string file = dir.path() + "/platform-settings.sh";
  for (const Case& c : cases) {
    ASSERT_TRUE(base::WriteFile(file, std::string(c.line) + "\n"));
    EXPECT_EQ(c.path, PlatformSettings(file).GetTouchInputEventPath())
        << c.line;
  }
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
