// The row sample the attention parameters of a large block are fitted on: at most a fixed number
// of rows, drawn per gate leaf (every leaf keeps a share of its rows), each standing for its
// leaf's rows by a weight. The refit then sweeps the sample instead of every row, and one pass
// over all rows sets the outputs from the fitted parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "core/random.h"

namespace tarnlight {

// Blocks on more rows than this fit their attention on a sample of exactly this many rows.
constexpr std::int32_t kAttentionSampleRows = 1 << 16;

// Blocks on more rows than this grow their trees on a sample of max(this, rows / tokens) rows.
constexpr std::int32_t kTreeSampleRows = 1 << 16;

// Every gate leaf keeps at least this many of its rows (all of them when it has fewer), so that
// the queries of a small leaf are not fitted on a handful of rows.
constexpr std::int32_t kMinSampleRowsPerLeaf = 256;

struct AttentionSample {
  std::vector<std::int32_t> rows;  // ascending row indices
  std::vector<double> weight;      // per sampled row: its leaf's rows / its leaf's sampled rows
};

// How many rows each leaf gives to a sample of `size` rows (size <= the sum of counts): the
// minimum share first, the rest in proportion to the rows left in each leaf, rounded by largest
// remainder (ties to the lower leaf), so the quotas add up to `size` exactly. With size equal
// to the sum, every leaf gives all its rows.
std::vector<std::int64_t> SampleQuotas(const std::vector<std::int64_t>& counts, std::int64_t size);

// Draws the sample of `size` rows (size <= num_rows) from rows whose gate leaf ids are
// gate_leaf[0..num_rows) (ids in [0, gate_leaves)), stratified by leaf: one ordered pass of
// selection sampling, so each leaf's quota of rows is drawn uniformly and the rows come out in
// ascending order. Uses `rng` serially: the sample does not depend on the thread count.
AttentionSample DrawAttentionSample(const std::int16_t* gate_leaf, std::int32_t num_rows,
                                    int gate_leaves, std::int32_t size, Rng& rng);

// The rows a tree of a large block is grown on: `size` rows drawn uniformly from those whose
// bag_mask entry is set (every row when bag_mask is empty) by one ordered pass of selection
// sampling, as a row mask. Returns bag_mask itself when it holds no more than `size` rows.
// Uses `rng` serially: the rows do not depend on the thread count.
std::vector<bool> DrawTreeRows(std::int32_t num_rows, const std::vector<bool>& bag_mask,
                               std::int32_t size, Rng& rng);

}  // namespace tarnlight
