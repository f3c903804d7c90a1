// WalkTreeRows: per block of rows, a depth-first sweep of the tree's internal nodes, each
// splitting its rows of the block into its two children by a 256-bit table of the bins that go
// left.
#include "block/tree_walk.h"

#include <algorithm>
#include <array>

#include "core/parallel.h"
#include "tree/row_partition.h"

namespace tarnlight {

namespace {

// Rows one block holds: their row indices and a scratch of the same size fit in L1 and L2, and
// each column's bins of the block span 4 KiB.
constexpr std::int64_t kWalkBlockRows = 4096;

// Bit b of node n's table is set when bin b of the node's feature goes left (Tree::GoesLeft,
// missing bin and categories included); bins are bytes, so 256 bits cover every one.
using LeftTable = std::array<std::uint64_t, 4>;

std::vector<LeftTable> LeftTables(const Tree& tree) {
  std::vector<LeftTable> tables(static_cast<std::size_t>(tree.num_leaves - 1));
  for (std::int32_t node = 0; node + 1 < tree.num_leaves; ++node) {
    LeftTable& bits = tables[node];
    bits.fill(0);
    for (int b = 0; b < 256; ++b) {
      if (tree.GoesLeft(node, b)) bits[b >> 6] |= std::uint64_t{1} << (b & 63);
    }
  }
  return tables;
}

struct Span {
  std::int32_t node;
  std::int32_t begin;
  std::int32_t end;
};

// Leaf ids of rows [first, first + count): idx and spill hold count entries each.
void WalkBlock(const Tree& tree, const std::vector<LeftTable>& tables,
               const std::vector<std::vector<std::uint8_t>>& bins, std::int32_t first,
               std::int32_t count, std::int16_t* leaf, std::int32_t* idx, std::int32_t* spill,
               std::vector<Span>& stack) {
  for (std::int32_t r = 0; r < count; ++r) idx[r] = first + r;
  stack.clear();
  stack.push_back({0, 0, count});
  while (!stack.empty()) {
    const Span s = stack.back();
    stack.pop_back();
    const std::uint8_t* column = bins[tree.split_feature[s.node]].data();
    const LeftTable& table = tables[s.node];
    // Stable partition: the left rows move down within idx, the right ones go to spill and
    // follow them.
    const std::int32_t n = s.end - s.begin;
    const std::int32_t left =
        s.begin + PartitionRowsStable(idx + s.begin, n, spill, [&](std::int32_t row) {
          const unsigned b = column[row];
          return ((table[b >> 6] >> (b & 63)) & 1u) != 0;
        });
    std::copy(spill, spill + (s.end - left), idx + left);
    const std::int32_t children[2] = {tree.left_child[s.node], tree.right_child[s.node]};
    const Span parts[2] = {{children[0], s.begin, left}, {children[1], left, s.end}};
    for (const Span& part : parts) {
      if (part.begin == part.end) continue;
      if (part.node >= 0) {
        stack.push_back(part);
        continue;
      }
      const auto id = static_cast<std::int16_t>(~part.node);
      for (std::int32_t r = part.begin; r < part.end; ++r) leaf[idx[r]] = id;
    }
  }
}

}  // namespace

void WalkTreeRows(const Tree& tree, const std::vector<std::vector<std::uint8_t>>& bins,
                  std::int32_t num_rows, std::int16_t* leaf) {
  if (tree.num_leaves <= 1) {
    std::fill(leaf, leaf + num_rows, std::int16_t{0});
    return;
  }
  const std::vector<LeftTable> tables = LeftTables(tree);
  const std::int64_t blocks = (num_rows + kWalkBlockRows - 1) / kWalkBlockRows;
  // Each chunk of blocks has its scratch of its own; a block's ids depend on its rows alone.
  ForEachChunk(blocks, kWalkBlockRows, [&](int, std::int64_t begin, std::int64_t end) {
    std::vector<std::int32_t> idx(kWalkBlockRows);
    std::vector<std::int32_t> spill(kWalkBlockRows);
    std::vector<Span> stack;
    stack.reserve(static_cast<std::size_t>(tree.num_leaves));
    for (std::int64_t b = begin; b < end; ++b) {
      const std::int64_t first = b * kWalkBlockRows;
      const std::int64_t count = std::min<std::int64_t>(kWalkBlockRows, num_rows - first);
      WalkBlock(tree, tables, bins, static_cast<std::int32_t>(first),
                static_cast<std::int32_t>(count), leaf, idx.data(), spill.data(), stack);
    }
  });
}

}  // namespace tarnlight
