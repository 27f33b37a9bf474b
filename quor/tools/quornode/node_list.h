#pragma once

namespace quor {
namespace quornode {
// Joins the graph as "quornode" and prints its node list; exit status.
int listNodes();
}  // namespace quornode
}  // namespace quor
