// Rows grouped by leaf for every token tree and the gate tree of a block, so the refit can
// visit the rows of one leaf without scanning all rows. Built once per block.
#pragma once

#include <cstdint>
#include <vector>

#include "block/block_work.h"

namespace tarnlight {

// Tree u < T is token tree u; tree T is the gate tree.
struct LeafCSR {
  std::int32_t num_tokens = 0;
  std::vector<std::int32_t> tree_leaves;              // L_0 .. L_{T-1}, then G
  std::vector<std::vector<std::int32_t>> leaf_begin;  // per tree: L_u + 1 offsets
  std::vector<std::vector<std::int32_t>> leaf_rows;   // per tree: rows grouped by leaf

  // Groups the rows of work.leaf by leaf, ascending within a leaf. Ids outside [0, L_u) are
  // left out, so such a row belongs to no leaf of that tree.
  void Build(const BlockWork& work, int num_tokens, int gate_leaves,
             const std::vector<std::int32_t>& token_leaves, std::int32_t num_rows);

  std::int32_t LeafSize(int tree, int l) const {
    return leaf_begin[tree][l + 1] - leaf_begin[tree][l];
  }
  const std::int32_t* LeafRows(int tree, int l) const {
    return leaf_rows[tree].data() + leaf_begin[tree][l];
  }
};

}  // namespace tarnlight
