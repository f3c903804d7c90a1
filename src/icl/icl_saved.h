// Everything a trained tier-5 model consists of: the network's parameters, the frozen context
// rows and the objective it was trained for. Shared by the engine, the booster's model record
// and the model file.
#pragma once

#include <cstdint>
#include <string>

#include "icl/context_cache.h"
#include "icl/icl_model.h"

namespace tarnlight {
namespace icl {

struct IclSaved {
  IclModel model;              // label standardisation, dimensions, weights and tensor table
  ContextSnapshot context;     // the context rows every prediction attends to
  std::string objective;       // the objective key at training time
  std::int32_t num_class = 1;  // the num_class key at training time
};

}  // namespace icl
}  // namespace tarnlight
