// LeafCSR::Build: a counting sort of each tree's rows by leaf id.
#include "block/leaf_csr.h"

#include <algorithm>

#include "core/parallel.h"

namespace tarnlight {

namespace {

// Fewer rows than this are grouped on the calling thread.
constexpr std::int32_t kSerialRows = 32767;

}  // namespace

void LeafCSR::Build(const BlockWork& work, int num_tokens_in, int gate_leaves,
                    const std::vector<std::int32_t>& token_leaves, std::int32_t num_rows) {
  num_tokens = num_tokens_in;
  tree_leaves.assign(token_leaves.begin(), token_leaves.begin() + num_tokens);
  tree_leaves.push_back(gate_leaves);
  leaf_begin.resize(num_tokens + 1);
  leaf_rows.resize(num_tokens + 1);
  // Trees are independent: each is grouped by one thread, in ascending row order.
  const std::int64_t trees = num_tokens + 1;
  ParallelForDynamic(0, trees, num_rows <= kSerialRows ? trees : 0, [&](std::int64_t u) {
    const int leaves = tree_leaves[u];
    const std::int16_t* leaf = work.leaf.data() + static_cast<std::size_t>(u) * num_rows;
    std::vector<std::int32_t>& begin = leaf_begin[u];
    std::vector<std::int32_t>& rows = leaf_rows[u];
    begin.assign(leaves + 1, 0);
    rows.resize(num_rows);
    for (std::int32_t i = 0; i < num_rows; ++i) {
      const int l = leaf[i];
      if (l >= 0 && l < leaves) ++begin[l + 1];
    }
    for (int l = 1; l <= leaves; ++l) begin[l] += begin[l - 1];
    std::vector<std::int32_t> cursor(begin);
    for (std::int32_t i = 0; i < num_rows; ++i) {
      const int l = leaf[i];
      if (l >= 0 && l < leaves) rows[cursor[l]++] = i;
    }
    // Rows in no leaf leave the tail unused; keep it defined.
    std::fill(rows.begin() + begin[leaves], rows.end(), 0);
  });
}

}  // namespace tarnlight
