#pragma once
// YAML nodes of the controller contract: the middleware's QUORYAML layer.
#include "quor/os/param.h"
