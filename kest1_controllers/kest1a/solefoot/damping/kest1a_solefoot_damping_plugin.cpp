// Plug-in library of kest1a::SolefootDamping: its one registration.
#include "kest1_controllers/kest1a/solefoot/damping/kest1a_solefoot_damping.h"
#include "quor/class_loader/register_macro.h"

QUOR_CLASS_LOADER_REGISTER_CLASS(kest1a::SolefootDamping, quor::controller_interface::ControllerBase)
