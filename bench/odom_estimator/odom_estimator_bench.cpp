// One Estimator::estimate step on the wheel-leg model with moving inputs.
// Goal: under 50 us.
#include <benchmark/benchmark.h>

#include <cmath>

#include "odom_estimator/src/estimator.h"
#include "platform/rigidbody/test/test_models.h"

static void BM_EstimateStep(benchmark::State& state) {
  odom_estimator::DataSets ds;
  rbd::buildModelFromXML(rbd_test::wheelLegUrdf(), rbd::RootJoint::TranslationZYX, ds.robotModelData.model);
  ds.robotModelData.data = rbd::Data(ds.robotModelData.model);
  if (!odom_estimator::lookupModelIds(ds.robotModelData).empty()) {
    state.SkipWithError("model");
    return;
  }
  odom_estimator::Estimator est(&ds.robotModelData, &ds.estimatedState, &ds);
  est.setTransformSink([](const quor::geometry_msgs::TransformStamped& t) { benchmark::DoNotOptimize(&t); });
  const bool rolling = state.range(0) != 0;
  int i = 0;
  for (auto _ : state) {
    const double t = 0.01 * (i++ % 1000);
    const Eigen::Quaterniond q = Eigen::AngleAxisd(0.3 * std::sin(t), Eigen::Vector3d::UnitZ()) *
                                 Eigen::AngleAxisd(0.1 * std::sin(2 * t), Eigen::Vector3d::UnitY()) *
                                 Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX());
    ds.imuData.quat = {q.w(), q.x(), q.y(), q.z()};
    ds.imuData.gyro = {0.1 * std::cos(t), 0.2, -0.1};
    ds.imuData.acc = {0.2, -0.1, 9.81 + 0.1 * std::sin(3 * t)};
    for (int j = 0; j < 8; ++j) {
      ds.jointState.q[j] = static_cast<float>(0.4 * std::sin(t + j));
      ds.jointState.v[j] = static_cast<float>(std::cos(t + j));
    }
    double stamp = t;
    benchmark::DoNotOptimize(est.estimate(stamp, 100, rolling));
  }
}
BENCHMARK(BM_EstimateStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
