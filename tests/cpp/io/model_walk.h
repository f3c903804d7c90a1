// An independent check, written from prediction's point of view, that a loaded model can be
// predicted with without any out-of-range access: it follows every path through every tree
// (with cycle detection), and checks every index the block evaluation and the context routing
// would form. Used by the corruption sweep test and the fuzz target as their oracle.
#pragma once

#include <string>

#include "model/model.h"

namespace tarnlight {
namespace testing_io {

// "" when every access is in range, otherwise a description of the first one that is not.
std::string FindOutOfRangeAccess(const Model& model);

}  // namespace testing_io
}  // namespace tarnlight
