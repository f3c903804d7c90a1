// Flattened trees for prediction. A block whose output is a function of one tree's leaf (a
// single token, a single gate leaf, no cross-sample term) is flattened into an array of nodes
// whose thresholds are the bin mappers' upper bounds, so rows are routed by comparing floats
// rather than by mapping every value to its bin first. The token and gate trees of an attentive
// block are flattened on bin numbers instead and walked for a tile of binned rows at a time.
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

// Trees on bin numbers read each row's bins shifted down by one, b - 1 modulo 256, so that the
// missing bin 0 becomes 255 and every split is one range test: a row goes right when
// low <= b - 1 <= high, with low the threshold and high 254 when missing values go left, else 255.

// One node of a walked tree (more than 32 leaves). Leaves are nodes that lead back to
// themselves.
struct BinNode {
  std::int32_t feature = 0;
  std::int32_t child[2] = {0, 0};  // [0] left, [1] right
  std::uint8_t low = 255;
  std::uint8_t high = 254;
};

// One internal node of a tree of at most 32 leaves, whose leaves are numbered left to right
// (their positions): a row that goes right cannot reach the leaves of the left subtree, the
// positions set in left_leaves.
struct MaskNode {
  std::int32_t feature = 0;
  std::int32_t low_below = 0;   // low - 1
  std::int32_t high_above = 0;  // high + 1
  std::uint32_t left_leaves = 0;
};

// The token trees and the gate tree of one block flattened on bin numbers, tree t the t-th
// appended (the gate tree last). A tree of at most 32 leaves is evaluated without branches: each
// row starts from the set of all leaf positions, every internal node removes the positions the
// row cannot reach, and the row's leaf is the lowest position left; eight rows go through a node
// together. Larger trees are walked, eight rows in lockstep.
struct BinForest {
  std::vector<MaskNode> mask_nodes;
  std::vector<std::int32_t> mask_begin;  // per tree: its first mask node, or -1 if walked
  std::vector<std::int32_t> mask_end;    // per tree: one past its last mask node
  std::vector<std::int16_t> leaf_at;     // [tree][position], 32 per tree: the leaf id
  std::vector<BinNode> nodes;            // walked trees' nodes
  std::vector<std::int32_t> node_begin;  // per tree: its first node (walked trees)
  std::vector<std::int32_t> first_leaf;  // per tree: its leaves' first node (walked)

  std::size_t NumTrees() const { return mask_begin.size(); }

  // Appends a tree; returns false, appending nothing, when it has a categorical node (those are
  // routed by Tree::LeafOf).
  bool Append(const Tree& tree);

  // The leaf of each of `rows` rows in every tree: leaves[t * rows + r]. shifted_bins holds the
  // rows' bins minus one (see above) feature-major, feature j's at shifted_bins[j * stride];
  // stride is a multiple of 8 and the bytes past `rows` are readable.
  void Route(const std::uint8_t* shifted_bins, std::int32_t stride, std::int32_t rows,
             std::int16_t* leaves) const;
};

}  // namespace tarnlight
