// LeafCSR::Build: a counting sort of each tree's rows by leaf id.
#include "block/leaf_csr.h"

namespace tarnlight {

void LeafCSR::Build(const BlockWork& work, int num_tokens_in, int gate_leaves,
                    const std::vector<std::int32_t>& token_leaves, std::int32_t num_rows) {
  num_tokens = num_tokens_in;
  tree_leaves.assign(token_leaves.begin(), token_leaves.begin() + num_tokens);
  tree_leaves.push_back(gate_leaves);
  leaf_begin.resize(num_tokens + 1);
  leaf_rows.resize(num_tokens + 1);
  std::vector<std::int32_t> cursor;
  for (int u = 0; u <= num_tokens; ++u) {
    const int leaves = tree_leaves[u];
    const std::int16_t* leaf = work.leaf.data() + static_cast<std::size_t>(u) * num_rows;
    std::vector<std::int32_t>& begin = leaf_begin[u];
    std::vector<std::int32_t>& rows = leaf_rows[u];
    begin.assign(leaves + 1, 0);
    rows.assign(num_rows, 0);
    for (std::int32_t i = 0; i < num_rows; ++i) {
      const int l = leaf[i];
      if (l >= 0 && l < leaves) ++begin[l + 1];
    }
    for (int l = 1; l <= leaves; ++l) begin[l] += begin[l - 1];
    cursor = begin;
    for (std::int32_t i = 0; i < num_rows; ++i) {
      const int l = leaf[i];
      if (l >= 0 && l < leaves) rows[cursor[l]++] = i;
    }
  }
}

}  // namespace tarnlight
