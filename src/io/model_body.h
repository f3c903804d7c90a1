// The body of boosted model files: the output count, the initial scores, the blocks and the
// tier-3 context. Version 5 is written; versions 2, 3 and 5 are read, each block checked as
// soon as the fields that size it are known.
#pragma once

#include <cstdint>
#include <vector>

#include "io/byte_buffer.h"
#include "model/model.h"

namespace tarnlight {

// Throws IOError when a block could not be written without reading outside its own arrays
// (more than 4 heads, or fewer token trees or leaf counts than num_tokens).
void WriteBoostedBody(std::vector<std::uint8_t>& out, const Model& model);

// Fills num_outputs, init_score, blocks and, for version 5, context_rows and context_bins.
void ReadBoostedBody(ByteReader& in, std::uint32_t version, Model& model);

// The optional trailing section: the byte 'B', a U32 count and that many bin mappers.
void WriteBinMapperSection(std::vector<std::uint8_t>& out, const std::vector<BinMapper>& mappers);
// Reads the section when the next byte is 'B'; otherwise leaves mappers empty. The reader
// given here ends before the checksum, so the checksum's bytes are never taken for a section.
void ReadBinMapperSection(ByteReader& in, std::vector<BinMapper>& mappers);

}  // namespace tarnlight
