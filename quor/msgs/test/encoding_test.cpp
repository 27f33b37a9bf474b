// Binary encoding: published byte-exact examples and sizes, decoding into
// existing objects, and the bounds of serialize and deserialize.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <quor_msgs_all.h>

namespace {

template <class T>
std::vector<uint8_t> encode(const T& m) {
  std::vector<uint8_t> buf(m.serializedLength());
  int n = m.serialize(buf.data(), static_cast<int>(buf.size()));
  EXPECT_EQ(size_t(n), buf.size());
  return buf;
}

template <class T>
T decode(std::vector<uint8_t> bytes) {
  T m;
  int n = m.deserialize(bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(size_t(n), bytes.size());
  return m;
}

bool allZero(const std::vector<uint8_t>& b) {
  for (auto x : b)
    if (x) return false;
  return true;
}

uint32_t u32At(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

struct SizeCase {
  const char* what;
  std::function<std::vector<uint8_t>()> bytes;
  size_t size;
  bool all_zero;
};

TEST(Encoding, PublishedSizes) {
  using namespace quor;
  const SizeCase cases[] = {
      {"Empty", [] { return encode(std_msgs::Empty()); }, 0, true},
      {"Float32MultiArray empty", [] { return encode(std_msgs::Float32MultiArray()); }, 12, true},
      {"IMUData empty frame", [] { return encode(controller_msgs::IMUData()); }, 132, true},
      {"IMUData zelk",
       [] {
         controller_msgs::IMUData m;
         m.header.frame_id = "zelk";
         return encode(m);
       },
       136, false},
      {"Quaternion", [] { return encode(geometry_msgs::Quaternion()); }, 32, true},
      {"PoseWithCovariance", [] { return encode(geometry_msgs::PoseWithCovariance()); }, 344, true},
      {"TwistWithCovariance", [] { return encode(geometry_msgs::TwistWithCovariance()); }, 336, true},
      {"TransformStamped odom/base_Link",
       [] {
         geometry_msgs::TransformStamped m;
         m.header.frame_id = "odom";
         m.child_frame_id = "base_Link";
         return encode(m);
       },
       89, false},
      {"Odometry", [] { return encode(nav_msgs::Odometry()); }, 700, true},
      {"Path map",
       [] {
         nav_msgs::Path m;
         m.header.frame_id = "map";
         return encode(m);
       },
       23, false},
      {"FrameGraphRequest", [] { return encode(tf::FrameGraphRequest()); }, 4, true},
      {"FrameGraphResponse", [] { return encode(tf::FrameGraphResponse()); }, 8, true},
      {"Marker", [] { return encode(visualization_msgs::Marker()); }, 154, true},
      {"MarkerArray", [] { return encode(visualization_msgs::MarkerArray()); }, 4, true},
      {"VoxelGrid", [] { return encode(costmap_2d::VoxelGrid()); }, 68, true},
      {"Image", [] { return encode(sensor_msgs::Image()); }, 37, true},
      {"CompressedImage", [] { return encode(sensor_msgs::CompressedImage()); }, 24, true},
      {"CameraInfo", [] { return encode(sensor_msgs::CameraInfo()); }, 297, true},
      {"Joy", [] { return encode(sensor_msgs::Joy()); }, 24, true},
      {"RegionOfInterest", [] { return encode(sensor_msgs::RegionOfInterest()); }, 17, true},
      {"JoyFeedback", [] { return encode(sensor_msgs::JoyFeedback()); }, 6, true},
      {"JoyFeedbackArray of 2",
       [] {
         sensor_msgs::JoyFeedbackArray m;
         m.array.resize(2);
         return encode(m);
       },
       16, false},
      {"sensor JointState 2 names 3 positions",
       [] {
         sensor_msgs::JointState m;
         m.name = {"a", "bc"};
         m.position = {1, 2, 3};
         return encode(m);
       },
       67, false},
      {"Log", [] { return encode(quor_msgs::Log()); }, 57, true},
      {"SyncTime", [] { return encode(quor_msgs::SyncTime()); }, 12, true},
      {"TopicInfo", [] { return encode(quor_msgs::TopicInfo()); }, 39, true},
      {"TopicStatistics node n1",
       [] {
         quor_msgs::TopicStatistics m;
         m.node = "n1";
         return encode(m);
       },
       14, false},
      {"DiagnosticValue", [] { return encode(diagnostic_msgs::DiagnosticValue()); }, 32, true},
      {"DiagnosticStatus", [] { return encode(diagnostic_msgs::DiagnosticStatus()); }, 17, true},
      {"DiagnosticArray", [] { return encode(diagnostic_msgs::DiagnosticArray()); }, 20, true},
      {"SwitchControllerResponse", [] { return encode(controller_manager_msgs::SwitchControllerResponse()); }, 5,
       true},
      {"MPCInput", [] { return encode(controller_msgs::MPCInput()); }, 62, true},
      {"MPCOutput", [] { return encode(controller_msgs::MPCOutput()); }, 33, true},
      {"EstimatedDataPointFoot", [] { return encode(controller_msgs::EstimatedDataPointFoot()); }, 92, true},
      {"FootTaskData", [] { return encode(controller_msgs::FootTaskData()); }, 88, true},
      {"HighLevelCmdPointFoot", [] { return encode(controller_msgs::HighLevelCmdPointFoot()); }, 28, true},
      {"RobotObserver", [] { return encode(controller_msgs::RobotObserver()); }, 20, true},
      {"EstimatorState", [] { return encode(estimator_msgs::EstimatorState()); }, 329, true},
      {"EstimatorStatus", [] { return encode(estimator_msgs::EstimatorStatus()); }, 107, true},
      {"odometryStatus", [] { return encode(estimator_msgs::odometryStatus()); }, 352, true},
      {"TriggerRequest", [] { return encode(ethercat::TriggerRequest()); }, 8, true},
      {"TriggerResponse", [] { return encode(ethercat::TriggerResponse()); }, 9, true},
      {"UpgradeRequest", [] { return encode(upgrade::UpgradeRequest()); }, 9, true},
      {"UpgradeResponse", [] { return encode(upgrade::UpgradeResponse()); }, 9, true},
      {"PeripheralSrvRequest", [] { return encode(peripheral::PeripheralSrvRequest()); }, 10, true},
      {"PeripheralSrvResponse", [] { return encode(peripheral::PeripheralSrvResponse()); }, 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = c.bytes();
    EXPECT_EQ(b.size(), c.size);
    if (c.all_zero) {
      EXPECT_TRUE(allZero(b));
    }
  }
}

TEST(Encoding, PublishedByteExamples) {
  using Bytes = std::vector<uint8_t>;
  quor::std_msgs::Header h;
  h.seq = 1;
  h.stamp.sec = 2;
  h.stamp.nsec = 3;
  h.frame_id = "ab";
  EXPECT_EQ(encode(h), (Bytes{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}));

  quor::std_srvs::SetBoolRequest req;
  req.id = 7;
  req.data = true;
  EXPECT_EQ(encode(req), (Bytes{7, 0, 0, 0, 1}));

  quor::std_srvs::SetBoolResponse res;
  res.message = "no";
  EXPECT_EQ(encode(res).size(), 11u);

  quor::controller_manager_msgs::ListControllersRequest lc;
  lc.id = 7;
  EXPECT_EQ(encode(lc), (Bytes{7, 0, 0, 0}));

  quor::controller_manager_msgs::SwitchControllerRequest sw;
  sw.start_controllers = {"stand"};
  sw.strictness = quor::controller_manager_msgs::SwitchControllerRequest::BEST_EFFORT;
  sw.timeout = 3.0;
  auto swb = encode(sw);
  ASSERT_EQ(swb.size(), 34u);
  double timeout;
  std::memcpy(&timeout, swb.data() + 26, 8);
  EXPECT_EQ(timeout, 3.0);
  EXPECT_EQ(u32At(swb, 21), 1u);

  quor::controller_manager_msgs::SwitchControllerResponse ok;
  ok.ok = true;
  EXPECT_EQ(encode(ok), (Bytes{0, 0, 0, 0, 1}));

  quor::diagnostic_msgs::DiagnosticValue dv;
  dv.name = "imu";
  dv.message = "OK";
  dv.level = 2;
  dv.code = 5;
  auto dvb = encode(dv);
  ASSERT_EQ(dvb.size(), 37u);
  EXPECT_EQ(u32At(dvb, 16), 2u);
  EXPECT_EQ(u32At(dvb, 27), 5u);

  quor::task_state_msgs::TaskState ts;
  ts.data = "ECB start finished.";
  ts.state = 3;
  auto tsb = encode(ts);
  ASSERT_EQ(tsb.size(), 40u);
  EXPECT_EQ(tsb[16], 3);

  quor::controller_msgs::EstimatedDataPointFoot ed;
  ed.contactState = {-1, 1};
  auto edb = encode(ed);
  EXPECT_EQ((Bytes(edb.end() - 4, edb.end())), (Bytes{0xFF, 0xFF, 0x01, 0x00}));

  quor::controller_msgs::RobotObserver ro;
  ro.obs = {1, 2, 3};
  auto rob = encode(ro);
  ASSERT_EQ(rob.size(), 32u);
  EXPECT_EQ(u32At(rob, 16), 3u);

  quor::controller_msgs::MPCInput in;
  in.cp_current.resize(2);
  for (auto& e : in.cp_current) e.data = {1, 2, 3};
  EXPECT_EQ(encode(in).size(), 150u);

  quor::estimator_msgs::EstimatorState es;
  es.header.frame_id = "eskf_state";
  es.mag_test_flag = 1;
  es.mcu_time_stamp = 2.5;
  auto esb = encode(es);
  ASSERT_EQ(esb.size(), 339u);
  EXPECT_EQ(u32At(esb, 12), 10u);
  EXPECT_EQ(esb[10 + 320], 1);
  double mcu;
  std::memcpy(&mcu, esb.data() + 10 + 321, 8);
  EXPECT_EQ(mcu, 2.5);
  auto es2 = decode<quor::estimator_msgs::EstimatorState>(esb);
  EXPECT_EQ(es2.mag_test_flag, 1);
  EXPECT_EQ(es2.mcu_time_stamp, 2.5);

  quor::estimator_msgs::EstimatorStatus st;
  st.in_reset = 1;
  st.in_hign_motion = 2;
  st.in_mag_disturb = 3;
  auto stb = encode(st);
  EXPECT_EQ((Bytes(stb.end() - 3, stb.end())), (Bytes{1, 2, 3}));

  quor::peripheral::PeripheralSrvResponse pr;
  pr.result = -1;
  EXPECT_EQ(encode(pr)[4], 255);

  quor::visualization_msgs::Marker mk;
  mk.lifetime.sec = -1;
  auto mkb = encode(mk);
  int32_t life;
  std::memcpy(&life, mkb.data() + 16 + 4 + 12 + 56 + 24 + 16, 4);
  EXPECT_EQ(life, -1);
}

TEST(Encoding, JointCmdArraysKeepTheirOwnSizes) {
  quor::controller_msgs::JointCmd c;
  c.header.frame_id = "ab";
  for (auto* v : {&c.q, &c.v, &c.tau, &c.kp, &c.kd}) v->assign(6, 1.5f);
  c.mode.assign(6, 10);
  c.na = 6;
  auto b = encode(c);
  EXPECT_EQ(b.size(), 16u + 2 + 4 + 5 * 28 + 10 + 4);
  auto d = decode<quor::controller_msgs::JointCmd>(b);
  EXPECT_EQ(d.q.size(), 6u);
  EXPECT_EQ(d.mode.size(), 6u);
  EXPECT_EQ(d.na, 6u);
  EXPECT_EQ(d.kd[5], 1.5f);

  quor::controller_msgs::JointState eight;
  for (auto* v : {&eight.q, &eight.v, &eight.vd, &eight.tau}) v->assign(8, 2.f);
  eight.names.assign(8, "joint");
  quor::controller_msgs::JointState six;
  for (auto* v : {&six.q, &six.v, &six.vd, &six.tau}) v->assign(6, 3.f);
  six.names.assign(6, "j");
  auto sb = encode(six);
  eight.deserialize(sb.data(), int(sb.size()));
  for (auto* v : {&eight.q, &eight.v, &eight.vd, &eight.tau}) EXPECT_EQ(v->size(), 6u);
  EXPECT_EQ(eight.names, six.names);
}

TEST(Encoding, DecodingResizesArraysAndKeepsFixedOnes) {
  // An empty array decoded over five elements leaves none.
  quor::std_msgs::Float64Array full;
  full.data.assign(5, 1.0);
  auto empty = encode(quor::std_msgs::Float64Array());
  full.deserialize(empty.data(), int(empty.size()));
  EXPECT_TRUE(full.data.empty());

  // String arrays: 3 over 5 leaves 3, 7 over 5 appends.
  quor::controller_manager_msgs::HardwareInterfaceResources five, three, seven;
  five.resources = {"a", "b", "c", "d", "e"};
  three.resources = {"x", "y", "z"};
  seven.resources = {"1", "2", "3", "4", "5", "6", "7"};
  auto b3 = encode(three), b7 = encode(seven);
  five.deserialize(b3.data(), int(b3.size()));
  EXPECT_EQ(five.resources, three.resources);
  five.deserialize(b7.data(), int(b7.size()));
  EXPECT_EQ(five.resources, seven.resources);

  // Message arrays shrink and grow the same way.
  quor::tf::tfMessage tfs;
  tfs.transforms.resize(5);
  quor::tf::tfMessage two;
  two.transforms.resize(2);
  two.transforms[1].child_frame_id = "base";
  auto b2 = encode(two);
  tfs.deserialize(b2.data(), int(b2.size()));
  ASSERT_EQ(tfs.transforms.size(), 2u);
  EXPECT_EQ(tfs.transforms[1].child_frame_id, "base");

  // Fixed arrays are exactly N elements without a count.
  quor::controller_msgs::IMUData imu;
  imu.euler = {1, 2, 3};
  auto ib = encode(imu);
  double e2;
  std::memcpy(&e2, ib.data() + 16 + 8 + 4 + 16, 8);
  EXPECT_EQ(e2, 3.0);
  auto imu2 = decode<quor::controller_msgs::IMUData>(ib);
  EXPECT_EQ(imu2.euler.size(), 3u);
  EXPECT_EQ(imu2.quat.size(), 4u);
  // A fixed array that a caller resized still encodes exactly N values.
  imu.euler.resize(1);
  EXPECT_EQ(encode(imu).size(), 132u);
  EXPECT_EQ(decode<quor::controller_msgs::IMUData>(encode(imu)).euler, (std::vector<double>{1, 0, 0}));
}

TEST(Encoding, TfMessageAndTfMessage2EncodeAlike) {
  quor::tf::tfMessage a;
  quor::tf2_msgs::TFMessage b;
  a.transforms.resize(1);
  a.transforms[0].header.frame_id = "odom";
  a.transforms[0].transform.rotation.w = 1;
  b.transforms = a.transforms;
  EXPECT_EQ(encode(a), encode(b));
  EXPECT_EQ(a.getMD5(), b.getMD5());
  EXPECT_EQ(a.getDefinition(), b.getDefinition());
  EXPECT_NE(a.getType(), b.getType());
}

TEST(Encoding, BoolByteOtherThanZeroReadsAsTrue) {
  std::vector<uint8_t> bytes{7, 0, 0, 0, 2};
  quor::std_srvs::SetBoolRequest r;
  r.deserialize(bytes.data(), 5);
  EXPECT_TRUE(r.data);
  EXPECT_EQ(encode(r), (std::vector<uint8_t>{7, 0, 0, 0, 1}));
  EXPECT_EQ(r.echo(), "{\"data\":1}");
}

TEST(Encoding, SerializeIntoShortBufferThrowsBeforeWriting) {
  quor::std_msgs::Header h;
  h.frame_id = "frame";
  std::vector<uint8_t> buf(h.serializedLength() - 1, 0xAB);
  try {
    h.serialize(buf.data(), int(buf.size()));
    FAIL() << "no exception";
  } catch (const quor::serialization::StreamOverrunException& e) {
    EXPECT_STREQ(e.what(), "Buffer Overrun");
  }
  for (auto b : buf) EXPECT_EQ(b, 0xAB);
  EXPECT_THROW(h.serialize(buf.data(), -1), quor::serialization::StreamOverrunException);
  EXPECT_THROW(h.deserialize(buf.data(), -1), quor::serialization::StreamOverrunException);
  // A larger buffer is fine: the written count is returned.
  std::vector<uint8_t> big(100);
  EXPECT_EQ(h.serialize(big.data(), 100), int(h.serializedLength()));
}

TEST(Encoding, TruncatedAndOverlongCountsAreRefused) {
  // A string announcing 100 bytes with 10 left.
  std::vector<uint8_t> bytes(16 + 4 + 10, 0);
  uint32_t n = 100;
  std::memcpy(bytes.data() + 12, &n, 4);
  quor::std_msgs::Header h;
  EXPECT_THROW(h.deserialize(bytes.data(), int(bytes.size())), quor::serialization::StreamOverrunException);

  // A hostile element count does not allocate: each element needs bytes.
  std::vector<uint8_t> tf{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  quor::tf::tfMessage t;
  EXPECT_THROW(t.deserialize(tf.data(), int(tf.size())), quor::serialization::StreamOverrunException);
  quor::controller_msgs::JointCmd c;
  std::vector<uint8_t> jc(16 + 4, 0);
  uint32_t huge = 0x40000000;
  std::memcpy(jc.data() + 16, &huge, 4);
  EXPECT_THROW(c.deserialize(jc.data(), int(jc.size())), quor::serialization::StreamOverrunException);
}

TEST(Encoding, CallerIdStaysOnDecodeAndTravelsWithCopies) {
  quor::geometry_msgs::TransformStamped t;
  t.caller_id = "me";
  t.header.caller_id = "nested";
  t.child_frame_id = "base";
  auto b = encode(t);
  quor::geometry_msgs::TransformStamped r;
  r.caller_id = "sender";
  r.header.caller_id = "inner";
  r.deserialize(b.data(), int(b.size()));
  EXPECT_EQ(r.caller_id, "sender");
  EXPECT_EQ(r.header.caller_id, "inner");
  quor::geometry_msgs::TransformStamped copy(r);
  EXPECT_EQ(copy.caller_id, "sender");
  EXPECT_EQ(copy.header.caller_id, "inner");
  quor::std_msgs::String s;
  s.caller_id = "x";
  s.data = "d";
  quor::std_msgs::String s2(s);
  EXPECT_EQ(s2.caller_id, "x");
}

TEST(Encoding, GetHeader) {
  quor::controller_msgs::JointState js;
  EXPECT_EQ(js.getHeader(), &js.header);
  quor::std_msgs::Float64Array fa;
  EXPECT_EQ(fa.getHeader(), &fa.header);
  quor::diagnostic_msgs::DiagnosticValue dv;
  EXPECT_EQ(dv.getHeader(), &dv.header);
  EXPECT_EQ(quor::geometry_msgs::Point().getHeader(), nullptr);
  EXPECT_EQ(quor::std_msgs::Header().getHeader(), nullptr);
  EXPECT_EQ(quor::controller_msgs::HighLevelCmdPointFoot().getHeader(), nullptr);
  EXPECT_EQ(quor::visualization_msgs::MarkerArray().getHeader(), nullptr);
}

TEST(Encoding, DefaultsAreZero) {
  quor::geometry_msgs::Quaternion q;
  EXPECT_EQ(q.w, 0.0);
  quor::sensor_msgs::CameraInfo ci;
  EXPECT_EQ(ci.K.size(), 9u);
  EXPECT_EQ(ci.R.size(), 9u);
  EXPECT_EQ(ci.P.size(), 12u);
  EXPECT_EQ(quor::geometry_msgs::PoseWithCovariance().covariance.size(), 36u);
  EXPECT_EQ(quor::estimator_msgs::odometryStatus().knee_ground_angle.size(), 2u);
  EXPECT_EQ(quor::std_srvs::SetBoolRequest().id, 0u);
}

// Round trip of a populated message of every kind of field.
TEST(Encoding, RoundTripKeepsEveryValue) {
  quor::quor_msgs::Log log;
  log.header.stamp.sec = 12;
  log.level = static_cast<int8_t>(0xC8);
  log.name = std::string("n\0de", 4);
  log.topics = {"a", "", "ccc"};
  log.pid = 0xFFFFFFFFFFFFFFF1ull;
  log.tid = 1ull << 60;
  log.line = 4000000000u;
  auto b = encode(log);
  auto r = decode<quor::quor_msgs::Log>(b);
  EXPECT_EQ(r.level, log.level);
  EXPECT_EQ(r.name, log.name);
  EXPECT_EQ(r.topics, log.topics);
  EXPECT_EQ(r.pid, log.pid);
  EXPECT_EQ(r.tid, log.tid);
  EXPECT_EQ(r.line, log.line);
  EXPECT_EQ(encode(r), b);

  quor::controller_msgs::MPCInput in;
  in.updated = true;
  in.iter = -5;
  in.x0.assign(13, 0.25);
  in.contact_table.resize(3);
  in.contact_table[2].data = {1, 0, 1};
  in.payload_pos = {1, 2, 3};
  auto ib = encode(in);
  EXPECT_EQ(ib[16], 1);
  EXPECT_EQ(u32At(ib, 18), uint32_t(-5));
  EXPECT_EQ(u32At(ib, 22), 13u);
  auto ir = decode<quor::controller_msgs::MPCInput>(ib);
  EXPECT_EQ(encode(ir), ib);
  ASSERT_EQ(ir.contact_table.size(), 3u);
  EXPECT_EQ(ir.contact_table[2].data, (std::vector<int32_t>{1, 0, 1}));
}

}  // namespace
