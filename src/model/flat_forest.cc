// Flattening of trees onto raw-value thresholds or bin numbers and the blocked walks over rows
// and trees.
#include "model/flat_forest.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/parallel.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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

namespace {

// The range of b - 1 that sends a row right at internal node i.
std::uint8_t RightLow(const Tree& tree, int i) { return tree.threshold_bin[i]; }
std::uint8_t RightHigh(const Tree& tree, int i) { return tree.default_left[i] != 0 ? 254 : 255; }

// Numbers the leaves under `child` left to right from *next and records, for every internal
// node, the positions of its left subtree's leaves.
void NumberLeaves(const Tree& tree, std::int32_t child, int* next, std::int16_t* leaf_at,
                  std::uint32_t* left_leaves) {
  if (child < 0) {
    leaf_at[(*next)++] = static_cast<std::int16_t>(~child);
    return;
  }
  const int first = *next;
  NumberLeaves(tree, tree.left_child[child], next, leaf_at, left_leaves);
  const std::uint64_t count = static_cast<std::uint64_t>(*next - first);
  left_leaves[child] = static_cast<std::uint32_t>(((std::uint64_t{1} << count) - 1) << first);
  NumberLeaves(tree, tree.right_child[child], next, leaf_at, left_leaves);
}

constexpr int kMaskLeaves = 32;

}  // namespace

bool BinForest::Append(const Tree& tree) {
  const int internal = tree.num_leaves - 1;
  for (int i = 0; i < internal; ++i) {
    if (tree.is_categorical[i] != 0) return false;
  }
  leaf_at.resize(leaf_at.size() + kMaskLeaves, 0);
  std::int16_t* positions = leaf_at.data() + leaf_at.size() - kMaskLeaves;
  if (tree.num_leaves <= kMaskLeaves) {
    mask_begin.push_back(static_cast<std::int32_t>(mask_nodes.size()));
    node_begin.push_back(-1);
    first_leaf.push_back(-1);
    if (internal == 0) {
      positions[0] = 0;
    } else {
      std::vector<std::uint32_t> left_leaves(internal);
      int next = 0;
      NumberLeaves(tree, 0, &next, positions, left_leaves.data());
      for (int i = 0; i < internal; ++i) {
        MaskNode node;
        node.feature = tree.split_feature[i];
        node.low_below = static_cast<std::int32_t>(RightLow(tree, i)) - 1;
        node.high_above = static_cast<std::int32_t>(RightHigh(tree, i)) + 1;
        node.left_leaves = left_leaves[i];
        mask_nodes.push_back(node);
      }
    }
    mask_end.push_back(static_cast<std::int32_t>(mask_nodes.size()));
    return true;
  }
  mask_begin.push_back(-1);
  mask_end.push_back(-1);
  node_begin.push_back(static_cast<std::int32_t>(nodes.size()));
  first_leaf.push_back(internal);
  const auto index_of = [internal](std::int32_t child) {
    return child >= 0 ? child : internal + ~child;
  };
  for (int i = 0; i < internal; ++i) {
    BinNode node;
    node.feature = tree.split_feature[i];
    node.child[0] = index_of(tree.left_child[i]);
    node.child[1] = index_of(tree.right_child[i]);
    node.low = RightLow(tree, i);
    node.high = RightHigh(tree, i);
    nodes.push_back(node);
  }
  for (int l = 0; l < tree.num_leaves; ++l) {
    BinNode node;
    node.child[0] = node.child[1] = internal + l;
    nodes.push_back(node);
  }
  return true;
}

namespace {

// Rows of a group that share each mask node's parameters.
constexpr int kMaskGroups = 8;

// The leaf positions left for rows [r0, r0 + 8 * groups) after the tree's nodes, into sets.
void MaskRows(const MaskNode* node, const MaskNode* end, const std::uint8_t* bins,
              std::int32_t stride, std::int32_t r0, int groups, std::uint32_t* sets) {
#if defined(__AVX2__)
  __m256i set[kMaskGroups];
  for (int g = 0; g < kMaskGroups; ++g) set[g] = _mm256_set1_epi32(-1);
  for (; node < end; ++node) {
    const std::uint8_t* column = bins + static_cast<std::int64_t>(node->feature) * stride + r0;
    const __m256i low = _mm256_set1_epi32(node->low_below);
    const __m256i high = _mm256_set1_epi32(node->high_above);
    const __m256i left = _mm256_set1_epi32(static_cast<std::int32_t>(node->left_leaves));
    for (int g = 0; g < groups; ++g) {
      const __m256i b = _mm256_cvtepu8_epi32(
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(column + kLockstep * g)));
      const __m256i right =
          _mm256_and_si256(_mm256_cmpgt_epi32(b, low), _mm256_cmpgt_epi32(high, b));
      set[g] = _mm256_andnot_si256(_mm256_and_si256(right, left), set[g]);
    }
  }
  for (int g = 0; g < groups; ++g) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sets + kLockstep * g), set[g]);
  }
#else
  const int rows = kLockstep * groups;
  for (int r = 0; r < rows; ++r) sets[r] = ~0u;
  for (; node < end; ++node) {
    const std::uint8_t* column = bins + static_cast<std::int64_t>(node->feature) * stride + r0;
    for (int r = 0; r < rows; ++r) {
      const std::int32_t b = column[r];
      if (b > node->low_below && b < node->high_above) sets[r] &= ~node->left_leaves;
    }
  }
#endif
}

int LowestBit(std::uint32_t v) { return __builtin_ctz(v); }

}  // namespace

void BinForest::Route(const std::uint8_t* shifted_bins, std::int32_t stride, std::int32_t rows,
                      std::int16_t* leaves) const {
  constexpr std::int32_t kChunk = kLockstep * kMaskGroups;
  alignas(32) std::uint32_t sets[kChunk];
  for (std::size_t t = 0; t < NumTrees(); ++t) {
    std::int16_t* out = leaves + static_cast<std::int64_t>(t) * rows;
    if (mask_begin[t] >= 0) {
      const MaskNode* begin = mask_nodes.data() + mask_begin[t];
      const MaskNode* end = mask_nodes.data() + mask_end[t];
      const std::int16_t* leaf = leaf_at.data() + t * kMaskLeaves;
      // The true leaf's position is never removed, so every set keeps a bit.
      for (std::int32_t r0 = 0; r0 < rows; r0 += kChunk) {
        const std::int32_t count = std::min(kChunk, rows - r0);
        MaskRows(begin, end, shifted_bins, stride, r0, (count + kLockstep - 1) / kLockstep, sets);
        for (std::int32_t r = 0; r < count; ++r) out[r0 + r] = leaf[LowestBit(sets[r])];
      }
      continue;
    }
    const BinNode* tree = nodes.data() + node_begin[t];
    const std::int32_t leaves_from = first_leaf[t];
    for (std::int32_t i0 = 0; i0 < rows; i0 += kLockstep) {
      std::int32_t node[kLockstep];
      for (int r = 0; r < kLockstep; ++r) node[r] = 0;
      // As in FlatForest::Accumulate: independent walks interleaved, one level per round (the
      // lanes past `rows` read padding and are not stored).
      for (;;) {
        bool descending = false;
        for (int r = 0; r < kLockstep; ++r) {
          const BinNode& nd = tree[node[r]];
          const std::uint8_t b =
              shifted_bins[static_cast<std::int64_t>(nd.feature) * stride + i0 + r];
          node[r] = nd.child[((b >= nd.low) & (b <= nd.high)) ? 1 : 0];
          descending |= node[r] < leaves_from;
        }
        if (!descending) break;
      }
      const int count = std::min(kLockstep, rows - i0);
      for (int r = 0; r < count; ++r) {
        out[i0 + r] = static_cast<std::int16_t>(node[r] - leaves_from);
      }
    }
  }
}

}  // namespace tarnlight
