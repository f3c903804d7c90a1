// The version-4 model file of tier-5 models: a header with only the objective, the class count
// and the tier, and a body with the network's dimensions, label scale, weights and context
// snapshot. The frame around it (magic, version, bin mappers, checksum) is the serializer's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/byte_buffer.h"
#include "model/model.h"

namespace tarnlight {

// {"objective":...,"num_class":...,"tier":5} from the model's saved tier-5 state.
std::string Tier5HeaderText(const Tier5Model& model);

// The body from the model's saved tier-5 state. Throws IOError when the state could not be
// read back (weights or snapshot arrays of other sizes than its dimensions define).
void WriteTier5Body(std::vector<std::uint8_t>& out, const Tier5Model& model);

// Reads the body and the bin-mapper section after the header and returns the model: the saved
// state, its output count, and a default configuration with the header's objective and class
// count at tier 5. Every count is checked against the remaining bytes before anything is
// allocated, and the dimensions against what the network and prediction can use.
Tier5Model ReadTier5Model(ByteReader& in, const std::string& header);

}  // namespace tarnlight
