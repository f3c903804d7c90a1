// The two kinds of trained model: the boosted attentive blocks of tiers 0-3 and the saved state of
// the tier-5 in-context engine. Each holds everything prediction needs and nothing that only
// training needs; the booster's learners own them, model files store and rebuild them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/bin_mapper.h"
#include "model/attentive_block.h"
#include "tarnlight/config.h"

namespace tarnlight {

namespace icl {
struct IclSaved;  // the tier-5 engine's saved state, opaque outside the engine and model files
}  // namespace icl

// The training table's column names, when the caller gave them: one per feature (or none) and
// the label's (or ""). Prediction does not use them; they let a caller match the columns of new
// data by name.
struct ColumnNames {
  std::vector<std::string> features;
  std::string label;
};

struct Model {
  std::int32_t num_outputs = 1;            // K
  std::vector<double> init_score;          // K initial scores
  std::vector<AttentiveBlock> blocks;      // one per kept iteration
  Config config;                           // configuration copy
  std::vector<BinMapper> bin_mappers;      // one per dataset feature
  std::vector<std::uint8_t> context_bins;  // tier 3: context_rows x F bin bytes, row-major
  std::int32_t context_rows = 0;           // tier 3: C
  ColumnNames columns;
};

// A tier-5 model: the engine's saved state with the configuration and bin mappers around it.
struct Tier5Model {
  std::int32_t num_outputs = 1;          // K
  Config config;                         // objective, num_class and tier 5 (the file's header)
  std::vector<BinMapper> bin_mappers;    // one per dataset feature
  std::shared_ptr<icl::IclSaved> saved;  // never null in a trained or loaded model
  ColumnNames columns;
};

}  // namespace tarnlight
