// TreeSHAP: the polynomial-time recursion over the unique features of each root-to-leaf path,
// extending and unwinding the path's permutation weights (Lundberg et al., "Consistent
// individualized feature attribution for tree ensembles", algorithm 2).
#include "model/tree_shap.h"

#include <algorithm>
#include <cstddef>

namespace tarnlight {

namespace {

struct PathElement {
  std::int32_t feature;
  double zero_fraction;  // share of the reference rows that took this branch
  double one_fraction;   // 1 when the explained row took it, else 0
  double weight;         // the permutation weight of the path's subsets
};

void ExtendPath(PathElement* path, int depth, double zero_fraction, double one_fraction,
                std::int32_t feature) {
  path[depth] = {feature, zero_fraction, one_fraction, depth == 0 ? 1.0 : 0.0};
  for (int i = depth - 1; i >= 0; --i) {
    path[i + 1].weight += one_fraction * path[i].weight * (i + 1) / static_cast<double>(depth + 1);
    path[i].weight = zero_fraction * path[i].weight * (depth - i) / static_cast<double>(depth + 1);
  }
}

void UnwindPath(PathElement* path, int depth, int index) {
  const double one = path[index].one_fraction;
  const double zero = path[index].zero_fraction;
  double next = path[depth].weight;
  for (int i = depth - 1; i >= 0; --i) {
    if (one != 0.0) {
      const double tmp = path[i].weight;
      path[i].weight = next * (depth + 1) / ((i + 1) * one);
      next = tmp - path[i].weight * zero * (depth - i) / static_cast<double>(depth + 1);
    } else {
      path[i].weight = path[i].weight * (depth + 1) / (zero * (depth - i));
    }
  }
  for (int i = index; i < depth; ++i) {
    path[i].feature = path[i + 1].feature;
    path[i].zero_fraction = path[i + 1].zero_fraction;
    path[i].one_fraction = path[i + 1].one_fraction;
  }
}

// The total weight of the path's subsets with element `index` unwound.
double UnwoundPathSum(const PathElement* path, int depth, int index) {
  const double one = path[index].one_fraction;
  const double zero = path[index].zero_fraction;
  double next = path[depth].weight;
  double total = 0.0;
  for (int i = depth - 1; i >= 0; --i) {
    if (one != 0.0) {
      const double tmp = next * (depth + 1) / ((i + 1) * one);
      total += tmp;
      next = path[i].weight - tmp * zero * (depth - i) / static_cast<double>(depth + 1);
    } else if (zero != 0.0) {
      total += path[i].weight / zero / ((depth - i) / static_cast<double>(depth + 1));
    }
  }
  return total;
}

struct Walk {
  const Tree& tree;
  const TreeCovers& covers;
  const std::uint8_t* bins;
  const float* values;
  int k;
  double scale;
  double* contrib;
  std::int64_t stride;
};

// node: a child reference (>= 0 internal, < 0 leaf ~node). The path of this call starts at
// `path`; children copy it to the space after it, so each level keeps its own.
void Recurse(const Walk& w, std::int32_t node, PathElement* path, int depth, double zero_fraction,
             double one_fraction, std::int32_t feature) {
  ExtendPath(path, depth, zero_fraction, one_fraction, feature);
  if (node < 0) {
    const float* value = w.values + static_cast<std::size_t>(~node) * w.k;
    for (int i = 1; i <= depth; ++i) {
      const double share =
          UnwoundPathSum(path, depth, i) * (path[i].one_fraction - path[i].zero_fraction);
      for (int c = 0; c < w.k; ++c) {
        w.contrib[c * w.stride + path[i].feature] += w.scale * share * value[c];
      }
    }
    return;
  }
  const std::int32_t split = w.tree.split_feature[node];
  const bool left = w.tree.GoesLeft(node, w.bins[split]);
  double left_fraction = 0.0, right_fraction = 0.0;
  ChildFractions(w.tree, w.covers, node, &left_fraction, &right_fraction);
  const std::int32_t hot = left ? w.tree.left_child[node] : w.tree.right_child[node];
  const std::int32_t cold = left ? w.tree.right_child[node] : w.tree.left_child[node];
  const double hot_fraction = left ? left_fraction : right_fraction;
  const double cold_fraction = left ? right_fraction : left_fraction;

  // A feature split on again further down counts once: its earlier element is unwound and
  // its fractions carry over.
  double incoming_zero = 1.0, incoming_one = 1.0;
  int index = 0;
  while (index <= depth && path[index].feature != split) ++index;
  if (index <= depth) {
    incoming_zero = path[index].zero_fraction;
    incoming_one = path[index].one_fraction;
    UnwindPath(path, depth, index);
    --depth;
  }
  // A branch that neither the row nor any reference row takes weighs nothing in any
  // coalition (and its fractions, both 0, could not be unwound): it is skipped.
  PathElement* next = path + depth + 1;
  if (hot_fraction * incoming_zero != 0.0 || incoming_one != 0.0) {
    std::copy(path, path + depth + 1, next);
    Recurse(w, hot, next, depth + 1, hot_fraction * incoming_zero, incoming_one, split);
  }
  if (cold_fraction * incoming_zero != 0.0) {
    std::copy(path, path + depth + 1, next);
    Recurse(w, cold, next, depth + 1, cold_fraction * incoming_zero, 0.0, split);
  }
}

int Depth(const Tree& tree, std::int32_t node) {
  if (node < 0) return 0;
  return 1 + std::max(Depth(tree, tree.left_child[node]), Depth(tree, tree.right_child[node]));
}

void Expected(const Tree& tree, const TreeCovers& covers, std::int32_t node, double weight,
              const float* values, int k, double* expected) {
  if (node < 0) {
    for (int c = 0; c < k; ++c) {
      expected[c] += weight * values[static_cast<std::size_t>(~node) * k + c];
    }
    return;
  }
  double left = 0.0, right = 0.0;
  ChildFractions(tree, covers, node, &left, &right);
  Expected(tree, covers, tree.left_child[node], weight * left, values, k, expected);
  Expected(tree, covers, tree.right_child[node], weight * right, values, k, expected);
}

}  // namespace

TreeCovers EmptyCovers(const Tree& tree) {
  TreeCovers covers;
  covers.node.assign(static_cast<std::size_t>(tree.num_leaves - 1), 0.0);
  covers.leaf.assign(static_cast<std::size_t>(tree.num_leaves), 0.0);
  return covers;
}

void ChildFractions(const Tree& tree, const TreeCovers& covers, std::int32_t node, double* left,
                    double* right) {
  const double total = covers.node[node];
  if (!(total > 0.0)) {
    *left = 0.5;
    *right = 0.5;
    return;
  }
  const auto cover_of = [&](std::int32_t child) {
    return child >= 0 ? covers.node[child] : covers.leaf[~child];
  };
  *left = cover_of(tree.left_child[node]) / total;
  *right = cover_of(tree.right_child[node]) / total;
}

void TreeExpectedValue(const Tree& tree, const TreeCovers& covers, const float* leaf_values, int k,
                       double* expected) {
  std::fill(expected, expected + k, 0.0);
  if (tree.num_leaves == 1) {
    for (int c = 0; c < k; ++c) expected[c] = leaf_values[c];
    return;
  }
  Expected(tree, covers, 0, 1.0, leaf_values, k, expected);
}

void TreeShap(const Tree& tree, const TreeCovers& covers, const std::uint8_t* row_bins,
              const float* leaf_values, int k, double scale, double* contrib, std::int64_t stride) {
  if (tree.num_leaves == 1) return;  // a constant: every feature's value is 0
  const int depth = Depth(tree, 0);
  // Level l's path holds at most l + 2 elements; the levels sit one after another.
  thread_local std::vector<PathElement> path;
  const std::size_t need = static_cast<std::size_t>(depth + 2) * (depth + 3) / 2;
  if (path.size() < need) path.resize(need);
  const Walk walk{tree, covers, row_bins, leaf_values, k, scale, contrib, stride};
  Recurse(walk, 0, path.data(), 0, 1.0, 1.0, -1);
}

}  // namespace tarnlight
