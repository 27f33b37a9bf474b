// Plug-in library of kest1a::SolefootRecover: its one registration.
#include "kest1_controllers/kest1a/solefoot/recover/kest1a_solefoot_recover.h"
#include "quor/class_loader/register_macro.h"

QUOR_CLASS_LOADER_REGISTER_CLASS(kest1a::SolefootRecover, quor::controller_interface::ControllerBase)
