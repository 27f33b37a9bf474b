#pragma once
// Everything a node program needs of the middleware in one include.
#include <filesystem>

#include "quor/os/core.h"
#include "quor/os/node_handle_base.h"
#include "quor/os/param.h"
#include "quor/os/publisher.h"
#include "quor/os/service_client.h"
#include "quor/os/service_server.h"
#include "quor/os/subscriber.h"
#include "quor/os/threadpool.h"
#include "quor/os/time.h"

namespace quor {
namespace filesystem = std::filesystem;
}  // namespace quor
