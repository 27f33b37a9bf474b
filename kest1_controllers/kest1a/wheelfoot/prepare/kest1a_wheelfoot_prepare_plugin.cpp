// Plug-in library of kest1a::WheelfootPrepare: its one registration.
#include "kest1_controllers/kest1a/wheelfoot/prepare/kest1a_wheelfoot_prepare.h"
#include "quor/class_loader/register_macro.h"

QUOR_CLASS_LOADER_REGISTER_CLASS(kest1a::WheelfootPrepare, quor::controller_interface::ControllerBase)
