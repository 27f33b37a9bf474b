#pragma once
// The point-foot controllers of every model: one class per model and mode,
// each the shared controller with its model's record. Each plug-in library
// registers exactly one of them.
#include "kest1_controllers/common/damping.h"
#include "kest1_controllers/common/prepare.h"
#include "kest1_controllers/common/sit.h"
#include "kest1_controllers/common/stand.h"
#include "kest1_controllers/common/walk.h"

#define POINTFOOT_MODEL_CONTROLLER(model, Class, Impl, traits) \
  namespace model {                                          \
  class Class : public pointfoot::Impl {                     \
   public:                                                   \
    Class() : pointfoot::Impl(pointfoot::traits) {}            \
  };                                                         \
  }

#define POINTFOOT_MODEL_TYPES(model)                  \
  namespace model {                                   \
  using PointfootBase = pointfoot::PointfootBase;     \
  using RobotCfg = pointfoot::RobotCfg;               \
  using RuntimeEnv = pointfoot::RuntimeEnv;           \
  using pointfoot::ContactDetectionMode;              \
  using pointfoot::ContactDetectionModeToString;      \
  using pointfoot::getRotationMatrixFromZyxEulerAngles; \
  using pointfoot::quatToZyx;                         \
  }

POINTFOOT_MODEL_TYPES(kest1a)
POINTFOOT_MODEL_TYPES(sorla)
POINTFOOT_MODEL_TYPES(sorlb)
POINTFOOT_MODEL_TYPES(sorlc)
POINTFOOT_MODEL_TYPES(sorlc2)

POINTFOOT_MODEL_CONTROLLER(kest1a, PointfootWalk, WalkController, kKest1a)
POINTFOOT_MODEL_CONTROLLER(kest1a, PointfootStand, StandController, kKest1a)
POINTFOOT_MODEL_CONTROLLER(kest1a, PointfootSit, SitController, kKest1a)
POINTFOOT_MODEL_CONTROLLER(kest1a, PointfootPrepare, PrepareController, kKest1a)
POINTFOOT_MODEL_CONTROLLER(kest1a, PointfootDamping, DampingController, kKest1a)

POINTFOOT_MODEL_CONTROLLER(sorla, PointfootWalk, WalkController, kSorla)
POINTFOOT_MODEL_CONTROLLER(sorla, PointfootStand, StandController, kSorla)
POINTFOOT_MODEL_CONTROLLER(sorla, PointfootSit, SitController, kSorla)
POINTFOOT_MODEL_CONTROLLER(sorla, PointfootPrepare, PrepareController, kSorla)

POINTFOOT_MODEL_CONTROLLER(sorlb, PointfootStand, StandController, kSorlb)
POINTFOOT_MODEL_CONTROLLER(sorlb, PointfootSit, SitController, kSorlb)
POINTFOOT_MODEL_CONTROLLER(sorlb, PointfootPrepare, PrepareController, kSorlb)
POINTFOOT_MODEL_CONTROLLER(sorlb, PointfootDamping, DampingController, kSorlb)

POINTFOOT_MODEL_CONTROLLER(sorlc, PointfootWalk, WalkController, kSorlc)
POINTFOOT_MODEL_CONTROLLER(sorlc, PointfootSit, SitController, kSorlc)
POINTFOOT_MODEL_CONTROLLER(sorlc, PointfootPrepare, PrepareController, kSorlc)
POINTFOOT_MODEL_CONTROLLER(sorlc, PointfootDamping, DampingController, kSorlc)

POINTFOOT_MODEL_CONTROLLER(sorlc2, PointfootWalk, WalkController, kSorlc2)
POINTFOOT_MODEL_CONTROLLER(sorlc2, PointfootStand, StandController, kSorlc2)
POINTFOOT_MODEL_CONTROLLER(sorlc2, PointfootSit, SitController, kSorlc2)
POINTFOOT_MODEL_CONTROLLER(sorlc2, PointfootPrepare, PrepareController, kSorlc2)
POINTFOOT_MODEL_CONTROLLER(sorlc2, PointfootDamping, DampingController, kSorlc2)
