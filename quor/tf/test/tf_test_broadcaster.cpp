// Peer of the transform tests: once a "/tf" subscriber exists, broadcasts
// `count` lists at `rate` Hz through a TransformBroadcaster. List i holds
// /odom -> /base and /base -> /arm stamped 1000 s + i ms; values follow
// sentTransforms(i) in tf_test_sequence.h.
#include <tf/tfMessage.h>

#include <cstdio>
#include <iostream>

#include "quor/os/program_options.h"
#include "quor/os/quor.h"
#include "quor/tf/test/tf_test_sequence.h"
#include "quor/tf/transform_broadcaster.h"

int main(int argc, char** argv) {
  namespace po = quor::program_options;
  int count = 500;
  int rate = 1000;
  int wait = 10;
  po::options_description desc = {
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'n', "count", &count, po::option_value::parse_int, "Lists to send, default is 500"},
      {'r', "rate", &rate, po::option_value::parse_int, "Lists per second, default is 1000"},
      {'w', "wait", &wait, po::option_value::parse_int, "Seconds to wait for a listener, default is 10"},
  };
  try {
    po::variables_map vm = po::parse_command_line(argc, argv, desc);
    if (vm.count("help")) {
      std::cout << desc << std::endl;
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  if (rate < 1) rate = 1;

  if (!quor::init("tf_test_broadcaster", [] { quor::shutdown(); })) return 3;
  {
    quor::tf::TransformBroadcaster broadcaster("");
    // Same topic and type as the broadcaster's publisher: tells when a
    // listener is connected.
    quor::Publisher probe("/tf", quor::tf::tfMessage());
    quor::nh()->advertise(probe, false, 1);
    const quor::Time give_up = quor::Time::monotonic() + quor::Duration(wait, 0);
    while (probe.getNumSubscribers() < 1) {
      if (quor::Time::monotonic() > give_up || !quor::nh()->ok()) {
        std::fprintf(stderr, "no listener\n");
        return 2;
      }
      quor::Duration(0.01).wallSleep();
    }
    quor::Duration(0.3).wallSleep();

    quor::Rate loop(rate);
    for (int i = 0; i < count && quor::nh()->ok(); ++i) {
      broadcaster.sendTransform(tf_test::sentTransforms(i));
      loop.sleep();
    }
    // Let the pool publish the last lists.
    quor::Duration(0.3).wallSleep();
  }
  quor::shutdown();
  return 0;
}
