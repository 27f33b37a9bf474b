#pragma once
// YAML nodes of the controller contract (QUORYAML, yaml-cpp's API).
#if __has_include("quor/os/yaml.h")
#include "quor/os/yaml.h"
#else
#include <yaml-cpp/yaml.h>
namespace QUORYAML = YAML;
#endif
