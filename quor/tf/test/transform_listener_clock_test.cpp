// The listener under simulated time: a jump of the process clock back
// clears the time-stamped samples. A process of its own, since it switches
// the process clock.
#include <gtest/gtest.h>

#include <rosgraph_msgs/Clock.h>

#include "quor/tf/test/tf_test_util.h"

// The test helpers bring quor::tf, Duration and Time along.
using namespace tf_test;

namespace {

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new tf_test::NodeEnvironment("tf_clock_test"));

TEST(TransformListenerClock, TimeJumpBackClearsTimeStampedSamplesOnly) {
  auto clock = advertise<quor::rosgraph_msgs::Clock>("/clock");
  auto setClock = [&](double s) {
    quor::rosgraph_msgs::Clock c;
    c.clock = Time(s);
    clock->publish(c);
    return waitFor([&] { return Time::now() == Time(s); }, 2000);
  };
  Time::setType(1);
  ASSERT_TRUE(setClock(100.0));
  {
    InspectableListener listener(Duration(10, 0), "");
    auto tf = advertise<quor::tf::tfMessage>("/tf");
    auto tf_static = advertise<quor::tf::tfMessage>("/tf_static");
    quor::tf::tfMessage moving, fixed;
    moving.transforms.push_back(msg("tj_odom", "tj_base", Time(99.0), 1));
    moving.transforms.push_back(msg("tj_odom", "tj_base", Time(100.0), 2));
    fixed.transforms.push_back(msg("tj_odom", "tj_map", Time(100.0), 3));
    tf->publish(moving);
    tf_static->publish(fixed);
    ASSERT_TRUE(waitFor([&] { return listener.samples("tj_base") == 2 && listener.isStatic("tj_map"); }, 2000));

    ASSERT_TRUE(setClock(95.0));
    quor::tf::tfMessage after;
    after.transforms.push_back(msg("tj_odom", "tj_base", Time(95.0), 7));
    ::testing::internal::CaptureStderr();
    tf->publish(after);
    const bool refilled = waitFor(
        [&] { return listener.samples("tj_base") == 1 && listener.canTransform("tj_odom", "tj_base", Time(95.0)); },
        2000);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(refilled) << listener.samples("tj_base");
    EXPECT_NE(log.find("Saw a negative time change of -5.000000 seconds, clearing the tf buffer."), std::string::npos)
        << log;
    EXPECT_TRUE(listener.canTransform("tj_odom", "tj_map", Time(1.0)));  // static kept
    StampedTransform t;
    listener.lookupTransform("tj_odom", "tj_base", Time(), t);
    EXPECT_EQ(t.getOrigin().x, 7.0);
  }
  Time::setType(0);
}

}  // namespace
