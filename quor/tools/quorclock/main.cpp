// quorclock: publishes "/clock" at a fixed rate, simulated from a start
// second or the wall clock.
#include <cstdio>
#include <exception>
#include <iostream>

#include <rosgraph_msgs/Clock.h>

#include "quor/os/program_options.h"
#include "quor/os/quor.h"
#include "quor/tools/quorclock/sim_clock.h"

namespace po = quor::program_options;

int main(int argc, char** argv) {
  double start = 0;
  int wall = 0;
  int rate = 1000;
  po::options_description desc{
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'s', "start", &start, po::option_value::parse_double, "Start seconds, default is: 0s"},
      {'w', "wall", &wall, po::option_value::parse_int, "Use walltime, default is: 0"},
      {'r', "rate", &rate, po::option_value::parse_int, "Time update frequency, default is 1000Hz"},
  };
  po::variables_map vm;
  try {
    vm = po::parse_command_line(argc, argv, desc);
  } catch (const std::exception& e) {
    std::cerr << "quorclock: " << e.what() << "\n" << desc;
    return 1;
  }
  if (vm.count("help")) {
    std::cout << desc << std::endl;
    return 0;
  }
  if (rate <= 0) {
    std::cerr << "quorclock: the rate must be a positive number of ticks per second\n";
    return 1;
  }
  if (!(start >= 0 && start < 4294967296.0)) {
    std::cerr << "quorclock: the start must be a number of seconds from 0 to below 2^32\n";
    return 1;
  }

  quor::init("quorclock", std::function<void()>(), 0, "127.0.0.1", true);
  auto msg = std::make_shared<quor::rosgraph_msgs::Clock>();
  auto pub = std::make_unique<quor::Publisher>("/clock", *msg);
  quor::nh()->advertise(*pub, false, 50);

  quor::clock::SimClock sim(start, rate);
  // Pacing follows the wall clock, never the clock published here.
  quor::Time::setType(0);
  quor::Rate loop(static_cast<double>(rate));
  while (quor::nh()->ok()) {
    if (wall != 0) {
      msg->clock = quor::Time::WallTime();
      pub->publish(*msg);
      loop.sleep();
    } else {
      sim.stamp(&msg->clock.sec, &msg->clock.nsec);
      pub->publish(*msg);
      loop.sleep();
      sim.advance();
    }
  }
  pub.reset();
  return 0;
}
