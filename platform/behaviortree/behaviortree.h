#pragma once
// Our behaviour-tree engine: blackboard, nodes, built-in controls, the
// factory that reads trees from XML and the ticking tree.
#include "platform/behaviortree/blackboard.h"
#include "platform/behaviortree/controls.h"
#include "platform/behaviortree/factory.h"
#include "platform/behaviortree/script.h"
#include "platform/behaviortree/tree_node.h"
