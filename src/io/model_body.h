// The body of boosted model files: the output count, the initial scores, the blocks and the
// tier-3 context. Version 5 is written; versions 2, 3 and 5 are read, each block checked as
// soon as the fields that size it are known.
#pragma once

#include <cstddef>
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

// The optional section after the bin mappers: the byte 'N', the label's column name (Str), a
// U32 count and that many feature names (Str). Written only for a model that has names, so
// that a model without them keeps the older layout byte for byte, and files without the
// section load as before with no names.
void WriteColumnNamesSection(std::vector<std::uint8_t>& out, const ColumnNames& columns);
// Reads the section when the next byte is 'N'; otherwise leaves columns empty. IOError when a
// name is not valid UTF-8 or when the count is neither 0 nor num_features.
void ReadColumnNamesSection(ByteReader& in, std::size_t num_features, ColumnNames& columns);

}  // namespace tarnlight
