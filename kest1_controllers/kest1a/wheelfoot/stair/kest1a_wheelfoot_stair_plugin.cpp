// Plug-in library of kest1a::WheelfootStair: its one registration.
#include "kest1_controllers/kest1a/wheelfoot/stair/kest1a_wheelfoot_stair.h"
#include "quor/class_loader/register_macro.h"

QUOR_CLASS_LOADER_REGISTER_CLASS(kest1a::WheelfootStair, quor::controller_interface::ControllerBase)
