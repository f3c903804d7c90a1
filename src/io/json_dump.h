// The model as a JSON document for inspection (the Python dump_model and trees_to_dataframe):
// every block's attention parameters and trees, with raw thresholds from the bin mappers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"

namespace tarnlight {

// bins (feature-major, rows rows) adds per-node row counts ("count") to the trees; may be null.
std::string ModelToJson(const Model& model, const std::vector<std::vector<std::uint8_t>>* bins,
                        std::int32_t rows);

}  // namespace tarnlight
