#include "program.h"

#include <time.h>

#include <exception>
#include <iostream>
#include <memory>
#include <thread>

#include "Q7/Controller.h"
#include "Q7/Estimator.h"
#include "Q7/GaitScheduler.h"
#include "Q7/Planner.h"
#include "Q7/UserInterface.h"
#include "SRGB_MPC/SRGB_MPC_IMPL.h"
#include "UserParameterHandler/UserParameterHandler.h"
#include "data_sets.h"
#include "quor/os/quor.h"
#include "robotkit/gamepad_maps.h"
#include "robotkit/imptdata.h"
#include "topics.h"
#include "visualizer.h"

namespace {

void shutdownHook_() {
  exitrequest = true;
  quor::shutdown();
}

// A start-up failure: one FATAL line naming the cause, status 1.
int fail_(const std::string& what) {
  QUOR_TRACE(quor::TRACE_FATAL, "%s", what.c_str());
  quor::shutdown();
  return 1;
}

}  // namespace

int runController(const LoopHooks* hooks) {
  quor::init("pointfoot_ctrl", shutdownHook_, 0, "127.0.0.1", true);  // 1
  DataSets dataSets;                                                  // 2

  const std::string sn = robotkit::ImptData::getSN();  // 3
  const std::size_t cut = sn.rfind('_');
  const std::string robotType = cut == std::string::npos ? sn : sn.substr(0, cut);
  if (robotType.empty()) {
    QUOR_TRACE(quor::TRACE_ERROR, "Robot serial number is empty!");
    quor::shutdown();
    return 0;
  }
  std::cerr << "Robot Type: " << robotType << std::endl;  // 4

  // 5: the parameter record.
  std::unique_ptr<UserParameterHandler> param;
  const std::string paramFile = quor::path::etc() + "/controller/param/" + robotType + "_Param.yaml";
  try {
    param = std::make_unique<UserParameterHandler>(paramFile);
  } catch (const std::exception& e) {
    return fail_(e.what());
  }
  if (!(param->horizons > 0)) return fail_("horizons must be above 0 in " + paramFile);
  if (!(param->dtMPC > 0)) return fail_("dtMPC must be above 0 in " + paramFile);

  // 6: the joystick message of the user interface, and the loop's copy.
  auto joy = std::make_unique<quor::sensor_msgs::Joy>();
  joy->axes.assign(4, 0.f);
  joy->buttons.assign(18, 0);
  robot_usercmd_.axes.assign(4, 0.f);
  robot_usercmd_.buttons.assign(18, 0);

  // 7: both gamepad maps must be complete.
  std::unique_ptr<robotkit::ZelKControllerParam> zelkMap;
  std::unique_ptr<robotkit::LogitechControllerParam> logitechMap;
  try {
    zelkMap = std::make_unique<robotkit::ZelKControllerParam>(quor::path::etc() + "/controller/param/ZelK_controller.yaml");
    logitechMap = std::make_unique<robotkit::LogitechControllerParam>(quor::path::etc() +
                                                                     "/controller/param/Logitech_controller.yaml");
  } catch (const std::exception& e) {
    return fail_(e.what());
  }

  setupVisualizer();  // 8

  // 9, 10: the model and its ids.
  RobotModelData& rmd = dataSets.robotModelData;
  try {
    rbd::buildModel(param->urdf, rbd::RootJoint::FreeFlyer, rmd.model);
    rmd.data = rbd::Data(rmd.model);
    rmd.flID = rmd.model.getBodyId(param->foot_l);
    rmd.frID = rmd.model.getBodyId(param->foot_r);
    rmd.hlID = rmd.model.getJointId(param->hip_l);
    rmd.hrID = rmd.model.getJointId(param->hip_r);
    rmd.baseID = rmd.model.getBodyId(param->base);
  } catch (const std::exception& e) {
    return fail_("cannot load the robot model " + param->urdf + ": " + e.what());
  }
  std::cerr << "dataSets.robotModelData.flID = " << rmd.flID << std::endl;
  std::cerr << "dataSets.robotModelData.frID = " << rmd.frID << std::endl;
  std::cerr << "dataSets.robotModelData.hlID = " << rmd.hlID << std::endl;
  std::cerr << "dataSets.robotModelData.hrID = " << rmd.hrID << std::endl;
  std::cerr << "dataSets.robotModelData.baseID = " << rmd.baseID << std::endl;
  const auto nframes = static_cast<std::uint64_t>(rmd.model.nframes);
  const auto njoints = static_cast<std::uint64_t>(rmd.model.njoints);
  if (rmd.flID >= nframes) return fail_("foot_l body '" + param->foot_l + "' is not in " + param->urdf);
  if (rmd.frID >= nframes) return fail_("foot_r body '" + param->foot_r + "' is not in " + param->urdf);
  if (rmd.hlID >= njoints) return fail_("hip_l joint '" + param->hip_l + "' is not in " + param->urdf);
  if (rmd.hrID >= njoints) return fail_("hip_r joint '" + param->hip_r + "' is not in " + param->urdf);
  if (rmd.baseID >= nframes) return fail_("base body '" + param->base + "' is not in " + param->urdf);

  quorSubPubBegin();  // 11

  // 12: the locomotion objects.
  std::unique_ptr<Estimator> estimator;
  std::unique_ptr<GaitScheduler> gaitScheduler;
  std::unique_ptr<Planner> planner;
  std::unique_ptr<Controller> controller;
  std::unique_ptr<UserInterface> userInterface;
  try {
    estimator = std::make_unique<Estimator>(&dataSets.measuredState, &rmd, &dataSets.estimatedState, param.get());
    dataSets.estimatedState.contactPhase[0] = dataSets.estimatedState.contactPhase[1] = 0.5;
    gaitScheduler = std::make_unique<GaitScheduler>(&dataSets.estimatedState, &dataSets.userCmd,
                                                    &dataSets.gaitData, param.get());
    planner = std::make_unique<Planner>(&dataSets.estimatedState, &rmd, &dataSets.userCmd, &dataSets.gaitData,
                                        &dataSets.tasksData, param.get(), &dataSets.mpcData);
    controller = std::make_unique<Controller>(&dataSets.estimatedState, &rmd, &dataSets.tasksData,
                                              &dataSets.gaitData, &dataSets.jointCmd, param.get());
    userInterface = std::make_unique<UserInterface>(param.get(), &dataSets.userCmd, joy.get());
  } catch (const std::exception& e) {
    return fail_(std::string("cannot set up the locomotion objects: ") + e.what());
  }

  if (param->ctrl_mode == 2) subscribeHighLevelCmd();  // 13

  LoopContext ctx;  // 14
  clock_gettime(CLOCK_MONOTONIC, &ctx.reference);
  quor::Rate rate(1000.0);
  ctx.param = param.get();
  ctx.dataSets = &dataSets;
  ctx.joy = joy.get();
  ctx.estimator = estimator.get();
  ctx.gaitScheduler = gaitScheduler.get();
  ctx.planner = planner.get();
  ctx.controller = controller.get();
  ctx.userInterface = userInterface.get();
  ctx.rate = &rate;
  ctx.hooks = hooks;

  // 15: the MPC and its solver thread.
  auto mpc = std::make_shared<SRGB_MPC::SRGB_MPC_IMPL>(static_cast<unsigned long>(param->horizons), param->dtMPC,
                                                       &dataSets.mpcData);
  mpc->start();

  std::thread loop([&ctx] { controlLoop(ctx); });  // 16
  loop.join();

  // Shutdown: the MPC first (it reads mpcData), then the objects.
  mpc->stop();
  mpc.reset();
  controller.reset();
  planner.reset();
  gaitScheduler.reset();
  zelkMap.reset();
  logitechMap.reset();
  joy.reset();
  param.reset();
  return 0;
}
