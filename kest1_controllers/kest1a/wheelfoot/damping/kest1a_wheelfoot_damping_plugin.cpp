// Plug-in library of kest1a::WheelfootDamping: its one registration.
#include "kest1_controllers/kest1a/wheelfoot/damping/kest1a_wheelfoot_damping.h"
#include "quor/class_loader/register_macro.h"

QUOR_CLASS_LOADER_REGISTER_CLASS(kest1a::WheelfootDamping, quor::controller_interface::ControllerBase)
