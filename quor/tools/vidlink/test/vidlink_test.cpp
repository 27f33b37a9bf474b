// vidlink as a process against the simulated RTSP camera: command line,
// publishing only while someone listens, status after the camera dies, stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include <sensor_msgs/CameraInfo.h>
#include <sensor_msgs/CompressedImage.h>
#include <std_msgs/String.h>

#include "quor/testing/proc.h"
#include "quor/os/quor.h"
#include "quor/testing/collector.h"
#include "quor/tools/vidlink/reopen_schedule.h"

using quortest::Proc;

namespace {

std::string sourceDir() {
  const char* dir = std::getenv("QUOR_SOURCE_DIR");
  return dir ? dir : ".";
}

// CPU seconds (user + system) the process has used.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Share of one core the process used over `seconds`.
double cpuShare(pid_t pid, double seconds) {
  const double before = cpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return (cpuSeconds(pid) - before) / seconds;
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

// Waits for the child to end; false when it still runs after `seconds`.
bool endsWithin(Proc& p, double seconds, int* status) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    pid_t r = ::waitpid(p.pid(), &st, WNOHANG);
    if (r == p.pid()) {
      *status = st;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

template <class Pred>
bool eventually(Pred pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

class VidlinkEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QUOR_RUNTIME_DIR", runtime_.path().c_str(), 1);
    ASSERT_TRUE(quor::init("vidlink_test", std::function<void()>(), 0, "127.0.0.1", true));
  }
  void TearDown() override { quor::shutdown(); }

 private:
  quortest::TempDir runtime_;
};

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new VidlinkEnv);

const std::string kHelp =
    "  -h [ --help ]       produce help message\n"
    "  -u [ --url ] arg    Video stream url\n"
    "  -t [ --topic ] arg  Video publisher topic prefix\n";

}  // namespace

TEST(Vidlink, CommandLine) {
  const std::string bin = quortest::buildBin("vidlink");
  {
    Proc p({bin, "-h", "-u", "rtsp://127.0.0.1:1/x"});
    EXPECT_EQ(exitCode(p.wait()), 0);
    p.waitLine([](const std::string&) { return false; }, 0.2);
    EXPECT_EQ(p.text(), kHelp + "\n");
  }
  {
    Proc p({bin});
    EXPECT_EQ(exitCode(p.wait()), 0);
    p.waitLine([](const std::string&) { return false; }, 0.2);
    EXPECT_EQ(p.text(), "Video stream url is empty!\n\n" + kHelp + "\n");
  }
  for (const char* bad : {"--bogus", "-u", "stray"}) {
    Proc p({bin, bad});
    EXPECT_EQ(exitCode(p.wait()), 1) << bad;
    p.waitLine([](const std::string&) { return false; }, 0.2);
    EXPECT_EQ(p.text().rfind("vidlink: ", 0), 0u) << bad << p.text();
    EXPECT_NE(p.text().find(kHelp), std::string::npos) << bad << p.text();
  }
}

TEST(Vidlink, StreamThatCannotOpenEndsWith255AndHidesTheUrl) {
  // A port with nothing listening: bound, then closed.
  Proc p({quortest::buildBin("vidlink"), "-u", "rtsp://viewer:s3cretPw@127.0.0.1:9/cam"});
  int status = 0;
  ASSERT_TRUE(endsWithin(p, 60, &status));
  EXPECT_EQ(exitCode(status), 255);
  p.waitLine([](const std::string&) { return false; }, 0.2);
  const std::string out = p.text();
  EXPECT_NE(out.find("Rtsp Camera : Failed to initialise stream"), std::string::npos) << out;
  EXPECT_EQ(out.find("s3cretPw"), std::string::npos) << out;
}

TEST(Vidlink, RelaysFramesWhileSomeoneListens) {
  Proc camera({"/usr/bin/python3", sourceDir() + "/sim/camera/rtsp_camera.py", "--port", "0", "--width", "640",
               "--height", "480", "--fps", "15"});
  ASSERT_TRUE(camera.waitFor("READY ", 30)) << camera.text();
  std::string url;
  for (const auto& l : camera.lines())
    if (l.rfind("READY ", 0) == 0) url = l.substr(6);
  // Credentials in the URL must never reach a log line or the status.
  url.insert(7, "viewer:s3cretPw@");

  Proc relay({quortest::buildBin("vidlink"), "-u", url, "-t", "/camtest"});
  ASSERT_TRUE(relay.waitLine(
      [](const std::string& l) { return l.find("Rtsp Camera : Initialised") != std::string::npos; }, 30))
      << relay.text();

  // Nobody on the image topic: nothing on any topic, and an idle process.
  {
    quortest::Collector<quor::std_msgs::String> status_only("/camtest/status");
    const double share = cpuShare(relay.pid(), 2.0);
    EXPECT_EQ(status_only.size(), 0u);
    EXPECT_LT(share, 0.5);
  }

  // Info and status listeners first: the relay starts on the image listener,
  // and each frame's info must find its listener there.
  quortest::Collector<quor::sensor_msgs::CameraInfo> infos("/camtest/camera_info");
  quortest::Collector<quor::std_msgs::String> statuses("/camtest/status");
  auto images = std::make_unique<quortest::Collector<quor::sensor_msgs::CompressedImage>>("/camtest/image/compressed");
  ASSERT_TRUE(eventually([&] { return images->size() >= 20; }, 20)) << relay.text();

  const auto got = images->take();
  // Each frame's info goes out on its own topic: wait until every frame's has come.
  std::vector<quor::sensor_msgs::CameraInfo> got_info;
  std::set<std::pair<uint32_t, uint32_t>> info_stamps;
  eventually(
      [&] {
        got_info = infos.take();
        info_stamps.clear();
        for (const auto& i : got_info) info_stamps.insert({i.header.stamp.sec, i.header.stamp.nsec});
        for (const auto& c : got)
          if (!info_stamps.count({c.header.stamp.sec, c.header.stamp.nsec})) return false;
        return true;
      },
      10 * quortest::timeScale());
  const auto got_status = statuses.take();
  for (const auto& i : got_info) {
    EXPECT_EQ(i.height, 480u);
    EXPECT_EQ(i.width, 640u);
    EXPECT_EQ(i.header.seq, 0u);
    EXPECT_TRUE(i.D.empty());
    EXPECT_EQ(i.K[0], 0.0);
  }
  for (size_t k = 0; k < got.size(); ++k) {
    const auto& c = got[k];
    EXPECT_EQ(c.format, "bgr8; jpeg compressed bgr8");
    EXPECT_EQ(c.header.seq, 0u);
    EXPECT_TRUE(info_stamps.count({c.header.stamp.sec, c.header.stamp.nsec})) << "frame " << k;
    if (k > 0) {
      EXPECT_LT(got[k - 1].header.stamp, c.header.stamp);
    }
    ASSERT_GE(c.data.size(), 2u);
    EXPECT_EQ(c.data[0], 0xFF);
    EXPECT_EQ(c.data[1], 0xD8);
  }
  cv::Mat decoded = cv::imdecode(got.back().data, cv::IMREAD_COLOR);
  EXPECT_EQ(decoded.cols, 640);
  EXPECT_EQ(decoded.rows, 480);
  ASSERT_FALSE(got_status.empty());
  for (const auto& s : got_status) EXPECT_EQ(s.data, "live");

  // The camera goes away: the relay stays up, says so, and idles.
  camera.kill(SIGTERM);
  camera.wait();
  ASSERT_TRUE(eventually(
      [&] {
        auto s = statuses.take();
        return !s.empty() && s.back().data == "No frame from camera";
      },
      30))
      << relay.text();
  EXPECT_EQ(::waitpid(relay.pid(), nullptr, WNOHANG), 0);
  EXPECT_LT(cpuShare(relay.pid(), 2.0), 0.5);

  relay.kill(SIGTERM);
  int status = 0;
  ASSERT_TRUE(endsWithin(relay, 5, &status));
  EXPECT_EQ(exitCode(status), 0);
  images.reset();
  EXPECT_EQ(relay.text().find("s3cretPw"), std::string::npos) << relay.text();
}

TEST(ReopenSchedule, TriesBackOffAndWarnOnceAMinute) {
  vidlink::ReopenSchedule r(0.5, 4.0, 60.0);
  struct Step {
    double now;
    bool frame;  // a frame arrived (else a read failed)
    bool due;    // a try is due
  } steps[] = {
      {0.0, true, false}, {10.0, false, false},  // first failure: the first try 0.5 s later
      {10.4, false, false}, {10.5, false, true},  // try 1, next after 0.5 s
      {10.9, false, false}, {11.0, false, true},  // try 2, next after 1 s
      {11.9, false, false}, {12.0, false, true},  // try 3, next after 2 s
      {14.0, false, true},                        // try 4, next after 4 s
      {18.0, false, true},                        // try 5, still 4 s
      {21.9, false, false}, {22.0, false, true},
      {22.1, true, false},  {30.0, false, false},  // frames again: the schedule starts afresh
      {30.5, false, true},
  };
  int warned = 0;
  for (const auto& s : steps) {
    if (s.frame) {
      r.frame();
      EXPECT_FALSE(r.lost()) << s.now;
      continue;
    }
    EXPECT_EQ(r.due(s.now), s.due) << s.now;
    if (s.due) {
      if (r.warn(s.now)) ++warned;
      r.tried(s.now);
    }
  }
  EXPECT_EQ(warned, 1);  // all tries within a minute
  EXPECT_TRUE(r.warn(100.0));
  EXPECT_FALSE(r.warn(159.0));
  EXPECT_TRUE(r.warn(160.0));
}

// A camera reboot: stopped for 10 s, then back on its address. The relay
// opens the stream again and images flow with status "live".
TEST(Vidlink, OpensTheStreamAgainAfterTheCameraComesBack) {
  auto camera = std::make_unique<Proc>(std::vector<std::string>{
      "/usr/bin/python3", sourceDir() + "/sim/camera/rtsp_camera.py", "--port", "0", "--width", "320", "--height",
      "240", "--fps", "15"});
  ASSERT_TRUE(camera->waitFor("READY ", 30)) << camera->text();
  std::string url;
  for (const auto& l : camera->lines())
    if (l.rfind("READY ", 0) == 0) url = l.substr(6);
  const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);

  Proc relay({quortest::buildBin("vidlink"), "-u", url, "-t", "/camback"});
  quortest::Collector<quor::sensor_msgs::CompressedImage> images("/camback/image/compressed");
  quortest::Collector<quor::std_msgs::String> statuses("/camback/status");
  ASSERT_TRUE(eventually([&] { return images.size() >= 3; }, 30)) << relay.text();

  camera->kill(SIGTERM);
  camera->wait();
  ASSERT_TRUE(eventually(
      [&] {
        auto s = statuses.take();
        return !s.empty() && s.back().data == "No frame from camera";
      },
      60))
      << relay.text();
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the camera stays away

  images.take();
  statuses.take();
  const auto back = std::chrono::steady_clock::now();  // the camera starts again
  camera = std::make_unique<Proc>(std::vector<std::string>{
      "/usr/bin/python3", sourceDir() + "/sim/camera/rtsp_camera.py", "--port", port, "--width", "320", "--height",
      "240", "--fps", "15"});
  ASSERT_TRUE(camera->waitFor("READY ", 30)) << camera->text();
  const double bound = 15.0 * quortest::timeScale();
  const bool flowing = eventually(
      [&] {
        for (const auto& i : images.take())
          if (i.data.size() > 2 && i.data[0] == 0xFF && i.data[1] == 0xD8) return true;  // a JPEG frame
        return false;
      },
      bound);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("images again %.2f s after the camera was started again (bound %.1f s)\n", took, bound);
  ASSERT_TRUE(flowing) << relay.text();
  ASSERT_TRUE(eventually(
      [&] {
        auto s = statuses.take();
        return !s.empty() && s.back().data == "live";
      },
      5))
      << relay.text();
  // One WARN line for all the tries of this outage (less than a minute).
  size_t warns = 0;
  for (const auto& l : relay.lines())
    if (l.find("opening the stream again") != std::string::npos) ++warns;
  EXPECT_EQ(warns, 1u) << relay.text();
  EXPECT_EQ(::waitpid(relay.pid(), nullptr, WNOHANG), 0);
}
