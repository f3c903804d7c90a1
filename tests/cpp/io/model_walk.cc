// The prediction-side oracle for loaded models: every tree path and every index that block
// evaluation, its lookup tables and the tier-3 context routing would form.
#include "model_walk.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnlight {
namespace testing_io {

namespace {

using std::to_string;

// Follows every path from node 0 (depth-first, each node expanded once; a node met again while
// it is on the current path is a cycle). Sets *max_leaf to the largest reachable leaf id.
std::string WalkTree(const Tree& tree, std::int64_t features, std::int64_t* max_leaf) {
  *max_leaf = 0;
  if (tree.num_leaves < 1) return "tree with " + to_string(tree.num_leaves) + " leaves";
  if (tree.num_leaves == 1) return "";
  if (tree.num_leaves > (1 << 16)) return "tree with " + to_string(tree.num_leaves) + " leaves";
  const std::size_t nodes = static_cast<std::size_t>(tree.num_leaves) - 1;
  for (const std::size_t size :
       {tree.split_feature.size(), tree.threshold_bin.size(), tree.default_left.size(),
        tree.is_categorical.size(), tree.category_mask.size(), tree.left_child.size(),
        tree.right_child.size()}) {
    if (size < nodes) return "tree node arrays shorter than num_leaves - 1";
  }
  std::vector<int> state(nodes, 0);  // 0 new, 1 on the current path, 2 done
  // (node, next child to visit: 0 left, 1 right, 2 finished)
  std::vector<std::pair<std::int32_t, int>> path = {{0, 0}};
  state[0] = 1;
  while (!path.empty()) {
    auto& [node, next] = path.back();
    const std::int32_t f = tree.split_feature[node];
    if (f < 0 || (features >= 0 && f >= features)) {
      return "split feature " + to_string(f) + " with " + to_string(features) + " features";
    }
    if (next == 2) {
      state[node] = 2;
      path.pop_back();
      continue;
    }
    const std::int32_t child = next == 0 ? tree.left_child[node] : tree.right_child[node];
    ++next;
    if (child < 0) {
      *max_leaf = std::max<std::int64_t>(*max_leaf, ~child);
    } else if (static_cast<std::size_t>(child) >= nodes) {
      return "child node " + to_string(child) + " of " + to_string(nodes);
    } else if (state[child] == 1) {
      return "cycle through node " + to_string(child);
    } else if (state[child] == 0) {
      state[child] = 1;
      path.push_back({child, 0});
    }
  }
  return "";
}

std::string CheckBlock(const AttentiveBlock& b, std::int32_t model_outputs, std::int64_t features) {
  const std::int64_t t_count = b.num_tokens, h_count = b.num_heads, k = b.num_outputs;
  const std::int64_t d = b.d_attn, g_count = b.gate_leaves;
  if (k < 0 || k > model_outputs) return "block writes " + to_string(k) + " scores";
  if (t_count < 0 || b.token_leaves.size() < static_cast<std::size_t>(t_count) ||
      b.token_trees.size() < static_cast<std::size_t>(t_count)) {
    return "fewer token trees or leaf counts than num_tokens";
  }
  if (h_count < 0 || h_count > static_cast<std::int64_t>(b.rho.size())) {
    return "num_heads " + to_string(h_count) + " beyond rho";
  }
  if (g_count < 1 || d < 0) return "gate_leaves or d_attn out of range";

  std::int64_t total_leaves = 0;
  for (std::int64_t t = 0; t < t_count; ++t) {
    std::int64_t max_leaf;
    const std::string error = WalkTree(b.token_trees[t], features, &max_leaf);
    if (!error.empty()) return "token tree " + to_string(t) + ": " + error;
    if (max_leaf >= b.token_leaves[t]) {
      return "token tree " + to_string(t) + " reaches leaf " + to_string(max_leaf) +
             " but records " + to_string(b.token_leaves[t]) + " leaves";
    }
    total_leaves += b.token_leaves[t];
  }
  std::int64_t max_gate;
  const std::string error = WalkTree(b.gate_tree, features, &max_gate);
  if (!error.empty()) return "gate tree: " + error;
  if (max_gate >= g_count) return "gate leaf " + to_string(max_gate) + " beyond gate_leaves";

  auto need = [](const char* name, std::size_t size, std::int64_t needed) -> std::string {
    if (static_cast<std::int64_t>(size) < needed) {
      return std::string(name) + " holds " + to_string(size) + ", reads reach " + to_string(needed);
    }
    return "";
  };
  const bool score_tree = b.attention_mode == "score_tree";
  std::string e;
  // The lookup tables cover every gate leaf and every token leaf, reachable or not.
  if (!(e = need("leaf_value", b.leaf_value.size(), total_leaves * k)).empty()) return e;
  if (!(e = need("token_bias", b.token_bias.size(), h_count * t_count)).empty()) return e;
  if (!(e = need("query", b.query.size(), g_count * h_count * (score_tree ? t_count : d)))
           .empty()) {
    return e;
  }
  if (!score_tree && !(e = need("key", b.key.size(), total_leaves * h_count * d)).empty()) {
    return e;
  }
  if (b.tier >= 2 && !b.self_query.empty()) {
    const std::int64_t key_size = total_leaves * h_count * d;
    if (!(e = need("self_query", b.self_query.size(), key_size)).empty()) return e;
    if (!(e = need("self_key", b.self_key.size(), key_size)).empty()) return e;
    if (!(e = need("pair_bias", b.pair_bias.size(), h_count * t_count * t_count)).empty()) {
      return e;
    }
    if (!b.token_mask.empty() && !(e = need("token_mask", b.token_mask.size(), t_count)).empty()) {
      return e;
    }
  }
  return "";
}

}  // namespace

std::string FindOutOfRangeAccess(const Model& model) {
  if (model.num_outputs < 1) return "num_outputs " + to_string(model.num_outputs);
  if (model.context_rows < 0) return "negative context_rows";
  const std::int64_t rows = model.context_rows;
  const std::int64_t bytes = static_cast<std::int64_t>(model.context_bins.size());
  // Prediction sizes its per-block context tables by the row count; each row must be paid
  // for with at least one byte of the file.
  if (rows > bytes) return "context rows beyond the context bytes";
  std::int64_t features = -1;
  if (!model.bin_mappers.empty()) {
    features = static_cast<std::int64_t>(model.bin_mappers.size());
    if (rows * features > bytes) return "context rows read past the context bytes";
  } else if (rows > 0) {
    features = bytes / rows;
  }
  for (std::size_t i = 0; i < model.blocks.size(); ++i) {
    const std::string error = CheckBlock(model.blocks[i], model.num_outputs, features);
    if (!error.empty()) return "block " + to_string(i) + ": " + error;
  }
  return "";
}

}  // namespace testing_io
}  // namespace tarnlight
