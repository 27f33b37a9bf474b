// Plug-in library of kest1a::SolefootPrepare: its one registration.
#include "kest1_controllers/kest1a/solefoot/prepare/kest1a_solefoot_prepare.h"
#include "quor/class_loader/register_macro.h"

QUOR_CLASS_LOADER_REGISTER_CLASS(kest1a::SolefootPrepare, quor::controller_interface::ControllerBase)
