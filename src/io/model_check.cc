// The consistency checks of models read from files; see model_check.h for what each guards.
#include "io/model_check.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnlight/config.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// The single exit for failures in these checks. Because it never returns, a caller needs no return
// or else after it, and the code that follows may rely on the tested condition.
[[noreturn]] void Fail(const std::string& what) { throw IOError("Model file: " + what); }

// Both bounds are inclusive. Taking 64-bit arguments lets the 32-bit fields pass through
// unchanged, so the message shows the value exactly as the file gave it.
void CheckRange(const char* name, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  if (value < lo || value > hi) {
    Fail(std::string(name) + " " + std::to_string(value) + " outside [" + std::to_string(lo) +
         ", " + std::to_string(hi) + "]");
  }
}

void CheckSize(const char* name, std::size_t size, std::int64_t expected) {
  if (static_cast<std::int64_t>(size) != expected) {
    Fail(std::string("block ") + name + " holds " + std::to_string(size) + " values, expected " +
         std::to_string(expected));
  }
}

// For arrays that a block may leave empty.
void CheckSizeOrEmpty(const char* name, std::size_t size, std::int64_t expected) {
  if (size != 0 && static_cast<std::int64_t>(size) != expected) {
    Fail(std::string("block ") + name + " holds " + std::to_string(size) +
         " values, expected 0 or " + std::to_string(expected));
  }
}

}  // namespace

// One leaf is legal and means a tree without internal nodes. Zero has to be refused before
// ReadTree computes its unsigned num_leaves - 1, which would wrap to a huge node count.
void CheckLeafCount(std::int32_t num_leaves) {
  CheckRange("tree num_leaves", num_leaves, 1, kMaxTreeLeaves);
}

// Walks depth-first from node 0 with an explicit stack. The node arrays must already hold
// num_leaves - 1 entries, since they are indexed without a further size test; ReadTree calls this
// after filling them.
void CheckTreeLinks(const Tree& tree) {
  const std::int32_t nodes = tree.num_leaves - 1;
  // A single-leaf tree has nothing to walk, and going on would write reached[0] in an empty
  // vector.
  if (nodes <= 0) return;
  std::vector<char> reached(nodes, 0);
  std::vector<std::int32_t> stack = {0};
  // The root counts as reached from the start, so a link back to node 0 is reported as a cycle.
  reached[0] = 1;
  while (!stack.empty()) {
    const std::int32_t node = stack.back();
    stack.pop_back();
    if (tree.split_feature[node] < 0) {
      Fail("tree node " + std::to_string(node) + " splits on negative feature " +
           std::to_string(tree.split_feature[node]));
    }
    for (const std::int32_t child : {tree.left_child[node], tree.right_child[node]}) {
      if (child < 0) {
        // Leaves are stored as the bitwise complement of their id: -1 is leaf 0 and -3 is leaf 2.
        // The complement of a negative number is never negative, so only the upper bound needs a
        // test.
        const std::int32_t leaf = ~child;
        if (leaf >= tree.num_leaves) {
          Fail("tree node " + std::to_string(node) + " refers to leaf " + std::to_string(leaf) +
               " of a tree with " + std::to_string(tree.num_leaves) + " leaves");
        }
      } else if (child >= nodes) {
        Fail("tree node " + std::to_string(node) + " refers to node " + std::to_string(child) +
             " of a tree with " + std::to_string(nodes) + " internal nodes");
      } else if (reached[child]) {
        Fail("tree nodes form a cycle or share a child (node " + std::to_string(child) +
             " is reached twice)");
      } else {
        // Marking on push rather than on pop also catches a node whose left and right links name
        // the same child. Each node enters the stack at most once, which bounds the loop.
        reached[child] = 1;
        stack.push_back(child);
      }
    }
  }
}

void CheckOutputCount(std::int32_t num_outputs) {
  CheckRange("model num_outputs", num_outputs, 1, kMaxModelOutputs);
}

// Zero heads is accepted; the head-dependent arrays then have an expected size of 0. K is only
// compared with the model's count, so its range depends on CheckOutputCount having accepted that
// count.
void CheckBlockDims(const AttentiveBlock& block, std::int32_t model_outputs) {
  CheckRange("block num_tokens", block.num_tokens, 1, kMaxTokens);
  CheckRange("block num_heads", block.num_heads, 0, kMaxHeads);
  if (block.num_outputs != model_outputs) {
    Fail("block num_outputs " + std::to_string(block.num_outputs) + " differs from the model's " +
         std::to_string(model_outputs));
  }
  CheckRange("block d_attn", block.d_attn, 1, kMaxDAttn);
  CheckRange("block tier", block.tier, 0, 3);
  CheckRange("block gate_leaves", block.gate_leaves, 1, kMaxTreeLeaves);
}

void CheckAttentionMode(const std::string& mode) {
  if (mode != "qk_leaf" && mode != "score_tree") {
    Fail("block attention_mode '" + mode + "' is neither 'qk_leaf' nor 'score_tree'");
  }
}

void CheckTokenLeaves(const AttentiveBlock& block) {
  for (const std::int32_t leaves : block.token_leaves) {
    CheckRange("block token_leaves entry", leaves, 1, kMaxTreeLeaves);
  }
}

// Indexes token_leaves by tree number, so it needs at least as many leaf counts as token trees.
void CheckBlockTrees(const AttentiveBlock& block) {
  for (std::size_t t = 0; t < block.token_trees.size(); ++t) {
    if (block.token_trees[t].num_leaves != block.token_leaves[t]) {
      Fail("token tree " + std::to_string(t) + " has " +
           std::to_string(block.token_trees[t].num_leaves) + " leaves but the block records " +
           std::to_string(block.token_leaves[t]));
    }
  }
  if (block.gate_tree.num_leaves != block.gate_leaves) {
    Fail("gate tree has " + std::to_string(block.gate_tree.num_leaves) +
         " leaves but the block records gate_leaves " + std::to_string(block.gate_leaves));
  }
}

// Example: T=2, H=1, K=3, d=4, G=4 and leaf counts 5 and 3 give 8 leaves in total. Then leaf_value
// needs 24 values, key 32, token_bias 2 and a full pair_bias 4; query needs 16 in "qk_leaf" mode
// and 8 in "score_tree" mode. With the dimensions and leaf counts checked beforehand, these 64-bit
// products cannot overflow.
void CheckBlockArrays(const AttentiveBlock& block) {
  const std::int64_t t = block.num_tokens, h = block.num_heads, k = block.num_outputs;
  const std::int64_t d = block.d_attn, g = block.gate_leaves;
  std::int64_t total_leaves = 0;
  for (const std::int32_t leaves : block.token_leaves) total_leaves += leaves;
  // "score_tree" keeps one direct score per gate leaf, head and token; "qk_leaf" a d-vector.
  const std::int64_t query_width = block.attention_mode == "score_tree" ? t : d;
  const std::int64_t key_size = total_leaves * h * d;

  CheckSize("leaf_value", block.leaf_value.size(), total_leaves * k);
  CheckSize("query", block.query.size(), g * h * query_width);
  CheckSize("key", block.key.size(), key_size);
  CheckSize("token_bias", block.token_bias.size(), h * t);
  CheckSizeOrEmpty("self_query", block.self_query.size(), key_size);
  // self_query has just passed as empty or full size, so equality puts self_key under the same
  // rule and rules out one being present without the other.
  if (block.self_key.size() != block.self_query.size()) {
    Fail("block self_key holds " + std::to_string(block.self_key.size()) +
         " values but self_query holds " + std::to_string(block.self_query.size()));
  }
  // Prediction runs token self-attention exactly when tier >= 2 and self_query is present;
  // it then reads the full pair_bias.
  if (block.tier >= 2 && !block.self_query.empty()) {
    CheckSize("pair_bias", block.pair_bias.size(), h * t * t);
  } else {
    CheckSizeOrEmpty("pair_bias", block.pair_bias.size(), h * t * t);
  }
}

// num_tokens must already be known to be positive, because the cast would turn a negative value
// into a large unsigned one.
void CheckTokenMaskCount(std::uint32_t count, std::int32_t num_tokens) {
  if (count != 0 && count != static_cast<std::uint32_t>(num_tokens)) {
    Fail("block token_mask holds " + std::to_string(count) + " entries, expected 0 or " +
         std::to_string(num_tokens));
  }
}

void CheckFinite(const char* what, const float* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) {
      Fail(std::string(what) + " " + std::to_string(i) + " is not finite");
    }
  }
}

void CheckFinite(const char* what, const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) {
      Fail(std::string(what) + " " + std::to_string(i) + " is not finite");
    }
  }
}

void CheckBlockValuesFinite(const AttentiveBlock& block) {
  const struct {
    const char* what;
    const std::vector<float>& values;
  } arrays[] = {{"block leaf_value", block.leaf_value},
                {"block query", block.query},
                {"block key", block.key},
                {"block token_bias", block.token_bias},
                {"block self_query", block.self_query},
                {"block self_key", block.self_key},
                {"block pair_bias", block.pair_bias}};
  for (const auto& array : arrays)
    CheckFinite(array.what, array.values.data(), array.values.size());
  const std::size_t heads = static_cast<std::size_t>(block.num_heads);
  // num_heads decides how far these two reads go, so CheckBlockDims must have accepted it first.
  CheckFinite("block rho", block.rho.data(), heads);
  CheckFinite("block rho_a", block.rho_a.data(), heads);
  // Scalars are passed as arrays of length one, so their messages carry the index 0.
  CheckFinite("block cross_gamma", &block.cross_gamma, 1);
  CheckFinite("block row_tau", &block.row_tau, 1);
}

void CheckUtf8(const char* what, const std::string& text) {
  // Plain char may be signed, and bytes from 0x80 up would then compare as less than 0x80 and pass
  // as ASCII.
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Captures i by reference and so reports where the bad sequence starts, not which of its later
  // bytes is wrong.
  const auto fail = [&] {
    Fail(std::string(what) + " is not valid UTF-8 text (byte " + std::to_string(i) + ")");
  };
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the sequence length, the payload bits it carries and the smallest
    // code point that needs this length (anything smaller is an overlong form).
    std::size_t extra = 0;
    std::uint32_t code = 0, least = 0;
    if ((lead & 0xE0) == 0xC0) {
      extra = 1, code = lead & 0x1Fu, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, code = lead & 0x0Fu, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, code = lead & 0x07u, least = 0x10000;
    } else {
      // Reached by a continuation byte in lead position (0x80 to 0xBF) and by 0xF8 to 0xFF.
      fail();
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      // The bounds test comes first, so a sequence cut off by the end of the text fails without a
      // read past it.
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) fail();
      code = (code << 6) | (s[i + k] & 0x3Fu);
    }
    // E2 82 AC decodes to 0x20AC and passes. C0 AF decodes to 0x2F, below the two-byte minimum
    // 0x80, and ED A0 80 gives the surrogate 0xD800; both fail.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) fail();
    i += extra + 1;
  }
}

// Needs the blocks, context and bin mappers in place, which is why Read calls it last.
void CheckModelFeatures(const Model& model) {
  if (model.context_rows < 0) {
    Fail("context_rows " + std::to_string(model.context_rows) + " is negative");
  }
  const std::int64_t rows = model.context_rows;
  const std::int64_t bytes = static_cast<std::int64_t>(model.context_bins.size());
  // -1 while the file does not say how many features the model has.
  std::int64_t features = model.bin_mappers.empty() ? -1 : model.bin_mappers.size();
  if (rows == 0) {
    if (bytes != 0) Fail("context holds " + std::to_string(bytes) + " bytes but no rows");
  } else if (bytes == 0) {
    // Rows without bytes would let a few file bytes claim any number of context rows, and
    // prediction sizes its per-block context tables by that number.
    Fail("context_rows " + std::to_string(rows) + " but the context holds no bytes");
  } else if (features >= 0) {
    if (bytes != rows * features) {
      Fail("context holds " + std::to_string(bytes) +
           " bytes, expected context_rows x features = " + std::to_string(rows) + " x " +
           std::to_string(features));
    }
  } else {
    if (bytes % rows != 0) {
      Fail("context holds " + std::to_string(bytes) + " bytes, not a multiple of context_rows " +
           std::to_string(rows));
    }
    // 12 bytes over 4 rows mean 3 features, so split features 0 to 2 are accepted. Since bytes is
    // a nonzero multiple of rows, the result is at least 1.
    features = bytes / rows;
  }
  // With neither bin mappers nor context there is no feature count to compare split features with.
  if (features < 0) return;

  // Tests only the upper bound; negative split features are the concern of CheckTreeLinks.
  auto check_tree = [features](const Tree& tree) {
    for (const std::int32_t f : tree.split_feature) {
      if (f >= features) {
        Fail("split feature " + std::to_string(f) + " outside the model's " +
             std::to_string(features) + " features");
      }
    }
  };
  for (const AttentiveBlock& block : model.blocks) {
    for (const Tree& tree : block.token_trees) check_tree(tree);
    check_tree(block.gate_tree);
  }
}

}  // namespace tarnlight
