// Exact path-dependent TreeSHAP over the Tree record: the Shapley values of a row's leaf value
// when a feature left out of a coalition sends the row down both children of its splits,
// weighted by the share of a reference set of rows (the node covers) that took each child.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/tree.h"

namespace tarnlight {

// Rows of a reference set reaching each node: node[i] for internal node i, leaf[l] for leaf l.
struct TreeCovers {
  std::vector<double> node;
  std::vector<double> leaf;
};

// Zeroed covers sized for the tree.
TreeCovers EmptyCovers(const Tree& tree);

// Adds one row (its bins given by bin_of(feature)) to the covers of every node on its path.
template <typename BinOf>
void AddToCovers(const Tree& tree, BinOf&& bin_of, TreeCovers* covers) {
  if (tree.num_leaves == 1) {
    covers->leaf[0] += 1.0;
    return;
  }
  std::int32_t node = 0;
  while (node >= 0) {
    covers->node[node] += 1.0;
    const int b = bin_of(tree.split_feature[node]);
    node = tree.GoesLeft(node, b) ? tree.left_child[node] : tree.right_child[node];
  }
  covers->leaf[~node] += 1.0;
}

// The weights of the two children of internal node i: their covers over the node's, or one
// half each when no reference row reached the node.
void ChildFractions(const Tree& tree, const TreeCovers& covers, std::int32_t node, double* left,
                    double* right);

// The expected output of the tree (k outputs; leaf_values[l * k + c]) under the cover weights:
// sum over leaves of value times the product of the fractions along its path.
void TreeExpectedValue(const Tree& tree, const TreeCovers& covers, const float* leaf_values, int k,
                       double* expected);

// Adds scale * phi into contrib for a row with feature bins row_bins: contrib[c * stride + f]
// receives feature f's Shapley value for output c. The values of a row add up to its leaf
// value minus TreeExpectedValue. Uses per-thread scratch; safe to call from parallel loops.
void TreeShap(const Tree& tree, const TreeCovers& covers, const std::uint8_t* row_bins,
              const float* leaf_values, int k, double scale, double* contrib, std::int64_t stride);

}  // namespace tarnlight
