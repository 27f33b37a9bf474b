// Plug-in library of kest1a::WheelfootRecover: its one registration.
#include "kest1_controllers/kest1a/wheelfoot/recover/kest1a_wheelfoot_recover.h"
#include "quor/class_loader/register_macro.h"

QUOR_CLASS_LOADER_REGISTER_CLASS(kest1a::WheelfootRecover, quor::controller_interface::ControllerBase)
