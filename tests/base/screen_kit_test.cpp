/*
 * These tests cover ProgressBar. It is placed from the window size, then Advance(percent, seconds)
 * adds the step to elapsed and eases shown_end towards the target x + percent/100 * width, keeping
 * that target in previous_target. The easing is exponential, uses the accumulated elapsed time,
 * and never lets the fill fall below x.
 */
#include "base/screen_kit.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(ProgressBarTest, StartsAtItsPlaceForTheWindow) {
  // For a 500 by 200 window the bar spans x 30 to 470 (30 plus width 440) at y 125.
  const ProgressBar bar(500, 200);
  EXPECT_EQ(bar.x, 30);
  EXPECT_EQ(bar.y, 125);
  EXPECT_EQ(bar.width, 440);
  EXPECT_EQ(bar.height, 15);
  EXPECT_EQ(bar.shown_end, 30);
  EXPECT_EQ(bar.previous_target, 30);
}

// For percent 0 or below, Advance returns false and leaves the fill and target as they were, but
// it still adds the step to elapsed: 0.5 + 0.25 = 0.75.
TEST(ProgressBarTest, PercentZeroOrBelowKeepsTheFillButCountsTime) {
  for (int percent : {0, -5}) {
    ProgressBar bar(500, 200);
    bar.Advance(50, 0.5f);
    const float end = bar.shown_end, target = bar.previous_target;
    EXPECT_FALSE(bar.Advance(percent, 0.25f));
    EXPECT_EQ(bar.shown_end, end);
    EXPECT_EQ(bar.previous_target, target);
    EXPECT_FLOAT_EQ(bar.elapsed, 0.75f);
  }
}

TEST(ProgressBarTest, FirstCallWithoutTimeStartsTheFillAtTheLeftEdge) {
  ProgressBar bar(500, 200);
  // With no elapsed time the fill stays at the left edge, while the target is already set to 30 +
  // 0.6 * 440 = 294.
  EXPECT_TRUE(bar.Advance(60, 0.0f));
  EXPECT_EQ(bar.shown_end, 30);
  EXPECT_FLOAT_EQ(bar.previous_target, 30 + 0.6f * 440);
}

TEST(ProgressBarTest, HundredHeldSteadyApproachesTheRightEndWithoutPassingIt) {
  ProgressBar bar(500, 200);
  float previous = bar.shown_end;
  // This runs 600 seconds at 60 steps a second. The fill never passes the right end and never
  // falls back by more than rounding noise.
  for (int frame = 0; frame < 60 * 600; ++frame) {
    bar.Advance(100, 1.0f / 60);
    ASSERT_LE(bar.shown_end, 470.0f) << "frame " << frame;
    ASSERT_GE(bar.shown_end, previous - 1e-3f) << "frame " << frame;
    previous = bar.shown_end;
  }
  EXPECT_NEAR(bar.shown_end, 470.0f, 0.5f);
}

TEST(ProgressBarTest, AboveHundredIsNotClamped) {
  ProgressBar bar(500, 200);
  // 150 percent puts the target at 30 + 660 = 690, past the right end. Holding it there lets the
  // fill pass 470.
  bar.Advance(150, 1.0f);
  EXPECT_FLOAT_EQ(bar.previous_target, 30 + 1.5f * 440);
  for (int frame = 0; frame < 6000; ++frame) bar.Advance(150, 0.1f);
  EXPECT_GT(bar.shown_end, 470.0f);
}

TEST(ProgressBarTest, AFallingTargetSlidesTheFillBack) {
  ProgressBar bar(500, 200);
  for (int frame = 0; frame < 3000; ++frame) bar.Advance(100, 0.1f);
  const float full = bar.shown_end;
  // Dropping the target to 10 percent slides the fill back to about 30 + 44 = 74.
  for (int frame = 0; frame < 3000; ++frame) bar.Advance(10, 0.1f);
  EXPECT_LT(bar.shown_end, full);
  EXPECT_NEAR(bar.shown_end, 30 + 0.1f * 440, 1.0f);
}

// This reproduces the step exactly in float. With an earlier target of 118 and a new target of
// 206, velocity is (206 - 118) / (1.0 * 0.05) = 1760, using the accumulated elapsed time of 1.0,
// not the 0.5 step. The result is clamped below at x.
TEST(ProgressBarTest, FollowsTheSmoothingFormulaInSinglePrecision) {
  ProgressBar bar(500, 200);
  bar.Advance(20, 0.5f);  // elapsed 0.5
  const float start_end = bar.shown_end, start_target = bar.previous_target;
  bar.Advance(40, 0.5f);  // elapsed 1.0
  const float target = 30 + 0.4f * 440;
  const float velocity = (target - start_target) / (1.0f * 0.05f);
  const float expected =
      std::exp(-0.05f * 1.0f) * (start_end - start_target + velocity) + (target - velocity);
  EXPECT_EQ(bar.shown_end, std::max(30.0f, expected));
}
