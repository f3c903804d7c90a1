// The attended context outputs of many rows at once, for the tier-3 step in training. Each row
// attends to every context row by the number of trees in which they share a leaf, exactly as
// the model's ContextWeights and AttendedOutput evaluate one row at prediction, bit for bit.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnlight {

// The fixed side of the attention: the context rows' leaves and outputs and the temperature.
struct ContextSet {
  std::int32_t trees = 0;          // U: the token trees and the gate tree
  std::int64_t contexts = 0;       // C
  int outputs = 1;                 // K
  double inv_tau = 1.0;            // 1 / row_tau as prediction computes it
  std::vector<std::int16_t> leaf;  // [u][c]
  std::vector<double> output;      // [c][k]
};

// attended[(i - begin) * K + k] for rows i in [begin, end): row i's leaf in tree u is
// row_leaf[u * row_stride + i]. The logit of a context row that shares s leaves takes one of
// U + 1 values, so its exponential comes from a table instead of one exp per context row, and
// four rows run their sums over the context side by side; each sum still adds its terms one at
// a time in context order, as prediction does.
void AttendToContext(const ContextSet& context, const std::int16_t* row_leaf,
                     std::int64_t row_stride, std::int64_t begin, std::int64_t end,
                     double* attended);

}  // namespace tarnlight
