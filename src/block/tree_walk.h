// Leaf ids of every row in one tree, found node by node instead of row by row: the rows of a
// block are partitioned at each internal node on the node's column of bins, as growth
// partitions them, so the walk reads each column in row order and takes no data-dependent
// branch per row. The ids are those Tree::LeafOfRow gives.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/tree.h"

namespace tarnlight {

// Writes leaf[i] = tree.LeafOfRow(bins, i) for i in [0, num_rows), in blocks of rows on the
// team (rows are independent, so the ids do not depend on the thread count). bins is
// feature-major (bins[f][i]).
void WalkTreeRows(const Tree& tree, const std::vector<std::vector<std::uint8_t>>& bins,
                  std::int32_t num_rows, std::int16_t* leaf);

}  // namespace tarnlight
