// A trained model: everything prediction needs and nothing that only training needs. The
// booster fills it during training, model files store and rebuild it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "data/bin_mapper.h"
#include "model/attentive_block.h"
#include "tarnlight/config.h"

namespace tarnlight {

namespace icl {
struct IclSaved;  // the tier-5 engine's saved state, opaque outside the engine and model files
}  // namespace icl

struct Model {
  std::int32_t num_outputs = 1;              // K
  std::vector<double> init_score;            // K initial scores
  std::vector<AttentiveBlock> blocks;        // one per kept iteration
  Config config;                             // configuration copy
  std::vector<BinMapper> bin_mappers;        // one per dataset feature
  std::shared_ptr<icl::IclSaved> icl_saved;  // tier 5 only; shared between copies
  std::vector<std::uint8_t> context_bins;    // tier 3: context_rows x F bin bytes, row-major
  std::int32_t context_rows = 0;             // tier 3: C
};

}  // namespace tarnlight
