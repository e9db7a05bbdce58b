#pragma once
// The node contract (runtime/node.hpp), the chain (runtime/chain.hpp) and the
// column path (runtime/column.hpp) together: what a node's header includes.
#include "runtime/chain.hpp"
#include "runtime/column.hpp"
#include "runtime/node.hpp"
