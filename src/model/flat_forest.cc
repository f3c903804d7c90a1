// Flattening of trees onto raw-value thresholds and the blocked walk over rows and trees.
#include "model/flat_forest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"

namespace tarnlight {

namespace {

// Rows walked through every tree before the next block of rows.
constexpr std::int64_t kRowBlock = 64;
// Rows of a block that walk one tree together.
constexpr int kLockstep = 8;

// Mappers with more bounds than this give a top bin that the 8-bit bins cannot hold.
constexpr std::size_t kMaxFlatBounds = 255;

// The float threshold equivalent to "non-missing bin b <= t". Bin b > 0 holds the values x with
// bound[b - 2] < x <= bound[b - 1] (values above the last bound share the top bin), so b <= t
// exactly when x <= bound[t - 1] for t below the bound count, for every x when t reaches it,
// and for no x when t is 0.
float RawThreshold(const std::vector<float>& bounds, int t) {
  const int count = static_cast<int>(bounds.size());
  if (t <= 0) return std::numeric_limits<float>::quiet_NaN();
  if (t >= count) return std::numeric_limits<float>::infinity();
  return bounds[static_cast<std::size_t>(t - 1)];
}

// Written with non-short-circuit operators so the choice compiles to flag arithmetic rather
// than branches on unpredictable comparisons.
inline bool GoesLeft(const FlatNode& node, float x) {
  return (x <= node.threshold) | ((x != x) & (node.default_left != 0));
}

}  // namespace

bool FlatForest::Append(const Tree& tree, const std::vector<BinMapper>& mappers,
                        const double* leaf_output) {
  const int internal = tree.num_leaves - 1;
  for (int i = 0; i < internal; ++i) {
    const std::int32_t f = tree.split_feature[i];
    if (tree.is_categorical[i] != 0 || f < 0 || static_cast<std::size_t>(f) >= mappers.size()) {
      return false;
    }
    const BinMapper& mapper = mappers[static_cast<std::size_t>(f)];
    if (mapper.feature_type != FeatureType::kNumerical || mapper.upper_bounds.empty() ||
        mapper.upper_bounds.size() > kMaxFlatBounds) {
      return false;
    }
  }
  node_begin.push_back(static_cast<std::int64_t>(nodes.size()));
  first_leaf.push_back(internal);
  value_begin.push_back(static_cast<std::int64_t>(values.size()));
  // Internal node i at i, leaf l at internal + l.
  const auto index_of = [internal](std::int32_t child) {
    return child >= 0 ? child : internal + ~child;
  };
  for (int i = 0; i < internal; ++i) {
    FlatNode node;
    node.feature = tree.split_feature[i];
    node.threshold = RawThreshold(mappers[static_cast<std::size_t>(node.feature)].upper_bounds,
                                  tree.threshold_bin[i]);
    node.child[0] = index_of(tree.left_child[i]);
    node.child[1] = index_of(tree.right_child[i]);
    node.default_left = tree.default_left[i] != 0 ? 1 : 0;
    nodes.push_back(node);
  }
  // A leaf is a node that leads back to itself, so a row that has reached its leaf can take
  // further steps while other rows of its group are still descending.
  for (int l = 0; l < tree.num_leaves; ++l) {
    FlatNode node;
    node.threshold = std::numeric_limits<float>::quiet_NaN();
    node.child[0] = node.child[1] = internal + l;
    nodes.push_back(node);
  }
  values.insert(values.end(), leaf_output,
                leaf_output + static_cast<std::int64_t>(tree.num_leaves) * num_outputs);
  return true;
}

int FlatForest::LeafOf(std::size_t b, const float* x) const {
  const FlatNode* tree = nodes.data() + node_begin[b];
  const std::int32_t leaves_from = first_leaf[b];
  std::int32_t node = 0;
  while (node < leaves_from) {
    const FlatNode& n = tree[node];
    node = n.child[GoesLeft(n, x[n.feature]) ? 0 : 1];
  }
  return node - leaves_from;
}

void FlatForest::Accumulate(const float* x, std::int64_t n, std::int32_t f, std::size_t num_trees,
                            double scale, double* out) const {
  const std::int64_t k_out = num_outputs;
  const std::int64_t blocks = (n + kRowBlock - 1) / kRowBlock;
  const std::size_t trees = std::min(num_trees, NumTrees());
  ParallelFor(0, blocks, blocks <= 4 ? blocks : 0, [&](std::int64_t block) {
    const std::int64_t first = block * kRowBlock;
    const std::int64_t last = std::min(n, first + kRowBlock);
    for (std::size_t b = 0; b < trees; ++b) {
      const FlatNode* tree = nodes.data() + node_begin[b];
      const std::int32_t leaves_from = first_leaf[b];
      const double* leaf_values = values.data() + value_begin[b];
      // kLockstep rows descend together, one level per round, until every one is at a leaf:
      // their walks are independent chains of loads, so interleaving them hides each chain's
      // latency, and leaves leading back to themselves keep the rounds free of per-row tests.
      for (std::int64_t i0 = first; i0 < last; i0 += kLockstep) {
        const int rows = static_cast<int>(std::min<std::int64_t>(kLockstep, last - i0));
        const float* row[kLockstep];
        std::int32_t node[kLockstep];
        for (int r = 0; r < kLockstep; ++r) {
          // Lanes past the last row repeat it, so every lane reads a real row.
          row[r] = x + (i0 + std::min(r, rows - 1)) * f;
          node[r] = 0;
        }
        for (;;) {
          bool descending = false;
          for (int r = 0; r < kLockstep; ++r) {
            const FlatNode& nd = tree[node[r]];
            node[r] = nd.child[GoesLeft(nd, row[r][nd.feature]) ? 0 : 1];
            descending |= node[r] < leaves_from;
          }
          if (!descending) break;
        }
        for (int r = 0; r < rows; ++r) {
          const double* y = leaf_values + static_cast<std::int64_t>(node[r] - leaves_from) * k_out;
          double* o = out + (i0 + r) * k_out;
          for (std::int64_t k = 0; k < k_out; ++k) o[k] = std::fma(y[k], scale, o[k]);
        }
      }
    }
  });
}

}  // namespace tarnlight
