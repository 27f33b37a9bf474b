// quorjointstate: publishes the transforms of a URDF robot's links from the
// joint states on a topic.
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <kdl/tree.hpp>

#include "platform/kdl_parser/kdl_parser.h"
#include "platform/urdf/model.h"
#include "quor/os/program_options.h"
#include "quor/os/quor.h"
#include "quor/tools/quorjointstate/joint_state_listener.h"

namespace po = quor::program_options;

int main(int argc, char** argv) {
  std::string urdf;
  std::string topic = "/joint_states";
  po::options_description desc{
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'u', "urdf", &urdf, po::option_value::parse_string, "Must be set, robot urdf mode file."},
      {'t', "topic", &topic, po::option_value::parse_string, "Joint state topic, default is : '/joint_states'"},
  };
  po::variables_map vm;
  try {
    vm = po::parse_command_line(argc, argv, desc);
  } catch (const std::exception& e) {
    std::cerr << "quorjointstate: " << e.what() << "\n" << desc << std::endl;
    return 1;
  }
  if (vm.count("help") || urdf.empty()) {
    std::cout << desc << std::endl;
    return 0;
  }

  quor::init("quorjointstate", std::function<void()>(), 0, "127.0.0.1", true);
  auto model = std::make_unique<quorurdf::Model>();
  if (!model->initFile(urdf)) {
    QUOR_TRACE(quor::TRACE_ERROR, "Init urdf model failed.");
    return 0;
  }
  auto tree = std::make_unique<KDL::Tree>("root");
  if (!quor::kdl_parser::treeFromUrdfModel(*model, *tree)) {
    QUOR_TRACE(quor::TRACE_ERROR, "Failed to extract kdl tree from xml robot description");
    return 0;
  }
  auto mimic = quor::robot_state_publisher::mimicTable(*model);
  auto listener = std::make_unique<quor::robot_state_publisher::JointStateListener>(*tree, mimic, 1.0, true, topic,
                                                                                     *model);
  quor::spin();
  listener.reset();
  tree.reset();
  model.reset();
  return 0;
}
