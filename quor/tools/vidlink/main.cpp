// vidlink: relays an RTSP camera stream onto the graph as JPEG images.
#include <cstdlib>
#include <exception>
#include <iostream>

#include "quor/os/program_options.h"
#include "quor/os/quor.h"
#include "quor/tools/vidlink/rtsp_camera_relay.h"

namespace po = quor::program_options;

int main(int argc, char** argv) {
  std::string url;
  std::string topic = "/vidlink";
  po::options_description desc{
      {'h', "help", nullptr, nullptr, "produce help message"},
      {'u', "url", &url, po::option_value::parse_string, "Video stream url"},
      {'t', "topic", &topic, po::option_value::parse_string, "Video publisher topic prefix"},
  };
  po::variables_map vm;
  try {
    vm = po::parse_command_line(argc, argv, desc);
  } catch (const std::exception& e) {
    std::cerr << "vidlink: " << e.what() << "\n" << desc << std::endl;
    return 1;
  }
  if (vm.count("help")) {
    std::cout << desc << std::endl;
    return 0;
  }
  if (url.empty()) {
    std::cout << "Video stream url is empty!" << std::endl << std::endl << desc << std::endl;
    return 0;
  }

  quor::init("vidlink", std::function<void()>(), 0, "127.0.0.1", true);
  int status = 0;
  {
    vidlink::RtspCameraRelay relay(url, topic);
    QUOR_TRACE(quor::TRACE_INFO, "Rtsp Camera : Initialising..");
    if (relay.init(url)) {
      QUOR_TRACE(quor::TRACE_INFO, "Rtsp Camera : Initialised");
      relay.spin();
    } else {
      QUOR_TRACE(quor::TRACE_ERROR, "Rtsp Camera : Failed to initialise stream");
      status = -1;
    }
  }
  return status;
}
