#pragma once
// Our behaviour-tree engine: blackboard, nodes, built-in controls, the
// factory that reads trees from XML and the ticking tree.
// Not provided: SubTree, Parallel, reactive controls and port remapping. A
// tree that names a node type nobody registered, uses an attribute starting
// with '_' (pre- and post-conditions) or an <include> is refused at load
// with its line.
#include "platform/behaviortree/blackboard.h"
#include "platform/behaviortree/controls.h"
#include "platform/behaviortree/factory.h"
#include "platform/behaviortree/script.h"
#include "platform/behaviortree/tree_node.h"
