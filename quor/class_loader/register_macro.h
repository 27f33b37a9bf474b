#pragma once
// Registration of a plug-in class from its library's static initialisation:
//   QUOR_CLASS_LOADER_REGISTER_CLASS(kest1a::PointfootWalk,
//                                    quor::controller_interface::ControllerBase)
// files the class under the text "kest1a::PointfootWalk" with the base class
// text "quor::controller_interface::ControllerBase".
#include "quor/class_loader/class_loader_core.h"

#define QUOR_CLASS_LOADER_REGISTER_CLASS_WITH_ID(Derived, Base, Id)                        \
  namespace {                                                                              \
  struct QuorPluginRegistration##Id {                                                      \
    QuorPluginRegistration##Id() {                                                         \
      ::quor::class_loader::class_loader_private::registerPlugin<Derived, Base>(#Derived, \
                                                                                #Base);    \
    }                                                                                      \
  };                                                                                       \
  static QuorPluginRegistration##Id g_quor_plugin_registration_##Id;                       \
  }

#define QUOR_CLASS_LOADER_REGISTER_CLASS_EXPAND(Derived, Base, Id) \
  QUOR_CLASS_LOADER_REGISTER_CLASS_WITH_ID(Derived, Base, Id)

#define QUOR_CLASS_LOADER_REGISTER_CLASS(Derived, Base) \
  QUOR_CLASS_LOADER_REGISTER_CLASS_EXPAND(Derived, Base, __COUNTER__)
