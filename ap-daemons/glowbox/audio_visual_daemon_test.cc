#include "ap-daemons/glowbox/audio_visual_daemon.h"

#include <gtest/gtest.h>

#include <limits>

namespace quorvane {
namespace ap {
namespace {

TEST(BrightnessTest, IntensityIsClampedThenScaled) {
  struct Case {
    int32_t intensity;
    int brightness;
  } cases[] = {
      {0, 0},
      {30, 76},
      {50, 127},
      {100, 255},
      // Out of range: clamped, never wrapped.
      {150, 255},
      {101, 255},
      {-1, 0},
      {std::numeric_limits<int32_t>::min(), 0},
      {std::numeric_limits<int32_t>::max(), 255},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.brightness, BrightnessForIntensity(c.intensity)) << c.intensity;
  }
}

TEST(PrioritizedExpirationTest, AdditionSaturates) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(1800003600, SaturatedExpiration(1800000000, 3600));
  EXPECT_EQ(kMax, SaturatedExpiration(2147480000, 3600000));
  EXPECT_EQ(kMax, SaturatedExpiration(1800000000, kMax));
}

}  // namespace
}  // namespace ap
}  // namespace quorvane
