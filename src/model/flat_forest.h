// Prediction of plain blocks on raw feature values. A block whose output is a function of one
// tree's leaf (a single token, a single gate leaf, no cross-sample term) is flattened into an
// array of nodes whose thresholds are the bin mappers' upper bounds, so rows are routed by
// comparing floats rather than by mapping every value to its bin first.
#pragma once

#include <cstdint>
#include <vector>

#include "data/bin_mapper.h"
#include "tree/tree.h"

namespace tarnlight {

// One internal node. A non-missing value x goes left when x <= threshold (a NaN threshold sends
// every non-missing value right); a missing value (NaN) goes left when default_left is set.
// child[] indexes the nodes of the same tree: its internal nodes first, then one node per
// leaf, which leads back to itself.
struct FlatNode {
  std::int32_t feature = 0;
  float threshold = 0.0f;
  std::int32_t child[2] = {0, 0};  // [0] left, [1] right
  std::int32_t default_left = 0;
};

// The trees of consecutive plain blocks, flattened; tree b's nodes start at node_begin[b] (its
// leaf l at node first_leaf[b] + l of the tree) and its leaf outputs (K per leaf) at
// value_begin[b].
struct FlatForest {
  std::int32_t num_outputs = 0;
  std::vector<FlatNode> nodes;
  std::vector<std::int64_t> node_begin;
  std::vector<std::int32_t> first_leaf;
  std::vector<double> values;
  std::vector<std::int64_t> value_begin;

  std::size_t NumTrees() const { return node_begin.size(); }

  // Appends a tree whose leaf l has outputs leaf_output[l * K .. l * K + K). Returns false, and
  // appends nothing, when the tree cannot be routed on raw values exactly as on bins: a
  // categorical node, or a feature whose mapper is categorical or has more than 255 bounds.
  bool Append(const Tree& tree, const std::vector<BinMapper>& mappers, const double* leaf_output);

  // Leaf of row x (F raw values) in tree b.
  int LeafOf(std::size_t b, const float* x) const;

  // For each of the n rows of x (row-major, f values per row) and each of the first num_trees
  // trees in order:
  // out[i * K + k] = fma(leaf output k, scale, out[i * K + k]). Rows are taken in blocks and
  // every tree is walked for a block before the next, so the trees' nodes stay in cache; each
  // row still receives the trees' terms in tree order.
  void Accumulate(const float* x, std::int64_t n, std::int32_t f, std::size_t num_trees,
                  double scale, double* out) const;
};

}  // namespace tarnlight
