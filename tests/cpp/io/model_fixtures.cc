// Hand-built models, older-version images and byte-level helpers for the io tests and the fuzz
// seed corpus.
#include "model_fixtures.h"

#include <memory>
#include <utility>

#include "common/small_configs.h"
#include "icl/icl_saved.h"
#include "io/byte_buffer.h"
#include "io/model_body.h"
#include "io/model_header.h"
#include "io/serializer.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace testing_io {

namespace {

// Fills n entries rising by 1/32 from base, so Values(3, 1.0f) gives 1.0, 1.03125, 1.0625; n of 0
// gives an empty array.
std::vector<float> Values(std::size_t n, float base) {
  std::vector<float> v(n);
  // Multiples of 1/32: exact in single precision, distinct within an array.
  for (std::size_t i = 0; i < n; ++i) v[i] = base + 0.03125f * static_cast<float>(i);
  return v;
}

// Serialized size of a tree without the extra version-2 field: a four-byte leaf count plus 23
// bytes for each internal node (4 + 3 flag bytes + 8 mask + 8 children). Three leaves take 4 + 2 *
// 23 = 50 bytes; a single leaf takes only the count. The offset helpers break if this falls out of
// step with the node record.
std::size_t TreeBytes(int leaves) { return 4 + static_cast<std::size_t>(leaves - 1) * 23; }

void WriteTreeV2(std::vector<std::uint8_t>& out, const Tree& tree) {
  WriteI32(out, tree.num_leaves);
  for (int i = 0; i + 1 < tree.num_leaves; ++i) {
    WriteI32(out, tree.split_feature[i]);
    WriteU8(out, tree.threshold_bin[i]);
    WriteU8(out, tree.default_left[i]);
    WriteU8(out, tree.is_categorical[i]);
    WriteU32(out, 0xA5A5A5A5u);  // the field version-2 readers skip
    // The 64-bit mask goes out as two words, low half first: 0x8000000500000007 becomes
    // 0x00000007, then 0x80000005.
    WriteU32(out, static_cast<std::uint32_t>(tree.category_mask[i]));
    WriteU32(out, static_cast<std::uint32_t>(tree.category_mask[i] >> 32));
    WriteI32(out, tree.left_child[i]);
    WriteI32(out, tree.right_child[i]);
  }
}

BinMapper Numerical(std::vector<float> bounds) {
  BinMapper m;
  m.upper_bounds = std::move(bounds);
  return m;
}

BinMapper Categorical(std::vector<std::uint32_t> bins, int max_category) {
  BinMapper m;
  m.feature_type = FeatureType::kCategorical;
  m.category_to_bin = std::move(bins);
  m.max_category = max_category;
  return m;
}

std::vector<std::uint8_t> ContextBins(int rows, int features) {
  std::vector<std::uint8_t> bins(static_cast<std::size_t>(rows) * features);
  // The cast wraps modulo 256: index 14 gives 239 and index 15 gives 0. Since 17 is odd, values
  // repeat only after 256 cells.
  for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<std::uint8_t>(i * 17 + 1);
  return bins;
}

}  // namespace

// Grows the tree one split at a time; each split turns a leaf into a node and adds one leaf. With
// leaves = 3 and salt = 1, both splits pick leaf 0, giving left_child {1, -1} and right_child {-2,
// -3}. This relies on a default Tree starting with one leaf, and on salt being non-negative so the
// modulo yields a valid index.
Tree MakeTree(int leaves, int num_features, int salt, bool categorical) {
  Tree tree;
  // Where each leaf hangs: (node, 0 for left / 1 for right); node -1 for the root leaf.
  std::vector<std::pair<int, int>> parent = {{-1, 0}};
  for (int s = 0; s + 1 < leaves; ++s) {
    const int leaf = (3 * s + salt) % tree.num_leaves;
    const int node = s;  // internal nodes are numbered in creation order
    // The chosen leaf's parent still points at it as a leaf, so that link is redirected to the new
    // node. The root leaf has no parent and needs no patch.
    if (parent[leaf].first >= 0) {
      auto& ref = parent[leaf].second == 0 ? tree.left_child : tree.right_child;
      ref[parent[leaf].first] = node;
    }
    const bool is_cat = categorical && s % 3 == 1;
    tree.split_feature.push_back((salt + 5 * s) % num_features);
    tree.threshold_bin.push_back(static_cast<std::uint8_t>((37 * s + salt) % 200 + 1));
    tree.default_left.push_back(static_cast<std::uint8_t>((s + salt) % 2));
    tree.is_categorical.push_back(is_cat ? 1 : 0);
    tree.category_mask.push_back(is_cat ? 0x8000000500000006ull ^ static_cast<std::uint64_t>(s)
                                        : 0);
    tree.left_child.push_back(~leaf);  // the left child keeps the leaf id
    // Leaf ids are stored complemented, so they are negative and leaf 0 cannot be confused with
    // node 0. The new leaf takes the current count as its id, so this must run before num_leaves
    // is incremented.
    tree.right_child.push_back(~tree.num_leaves);
    parent[leaf] = {node, 0};
    parent.push_back({node, 1});
    ++tree.num_leaves;
  }
  return tree;
}

// Array sizes follow from the leaf total over all token trees, so the trees are built first.
// Different salts shift every array's base and vary the trees, which keeps blocks of one model
// distinguishable.
AttentiveBlock MakeBlock(const BlockShape& shape, int num_features, int salt) {
  AttentiveBlock b;
  b.num_tokens = static_cast<int>(shape.token_leaves.size());
  b.num_heads = shape.heads;
  b.num_outputs = shape.outputs;
  b.d_attn = shape.d_attn;
  b.attention_mode = shape.mode;
  b.tier = shape.tier;
  b.gate_leaves = shape.gate_leaves;
  b.token_leaves = shape.token_leaves;
  std::size_t total_leaves = 0;
  for (int t = 0; t < b.num_tokens; ++t) {
    b.token_trees.push_back(MakeTree(shape.token_leaves[t], num_features, salt + t, t == 0));
    total_leaves += shape.token_leaves[t];
  }
  b.gate_tree = MakeTree(shape.gate_leaves, num_features, salt + 17);

  const std::size_t t = b.num_tokens, h = shape.heads, k = shape.outputs, d = shape.d_attn;
  // In score_tree mode the query holds one value per token for each gate leaf and head, instead of
  // a d_attn-wide vector.
  const std::size_t query_width = shape.mode == "score_tree" ? t : d;
  const float base = 0.5f * static_cast<float>(salt);
  b.leaf_value = Values(total_leaves * k, base - 1.0f);
  // The bases of query, key, self_query and self_key lie 2.0 apart, so their ranges stay disjoint
  // while each array holds at most 64 values.
  b.query = Values(shape.gate_leaves * h * query_width, base + 2.0f);
  b.key = Values(total_leaves * h * d, base + 4.0f);
  b.token_bias = Values(h * t, base - 3.0f);
  if (shape.tier >= 2 && shape.self_attention) {
    b.self_query = Values(total_leaves * h * d, base + 6.0f);
    b.self_key = Values(total_leaves * h * d, base + 8.0f);
    b.pair_bias = Values(h * t * t, base - 5.0f);
  }
  // Only the first h entries are set, each different: two heads get rho 1/2 and 1/3, and rho_a
  // 0.25 and 0.5. The head count must fit the rho arrays.
  for (std::size_t i = 0; i < h; ++i) {
    b.rho[i] = 1.0f / static_cast<float>(h + i);
    b.rho_a[i] = 0.25f * static_cast<float>(i + 1);
  }
  if (shape.tier >= 2 && shape.masks) {
    for (std::size_t q = 0; q < t; ++q) {
      // Each token's mask has its own bit, the next token's bit with wraparound, and bit 31. For
      // three tokens, the last mask is 0x80000005.
      b.token_mask.push_back((1u << q) | (1u << ((q + 1) % t)) | 0x80000000u);
    }
  }
  b.cross_gamma = shape.tier >= 3 ? 0.375f : 0.0f;
  b.row_tau = shape.tier >= 3 ? 0.5f : 1.0f;
  return b;
}

Model TwoBlockModel() {
  Model m;
  const int features = 5;
  m.num_outputs = 2;
  m.init_score = {0.25, -1.5};
  // One mapper per feature: the count must equal features, which bounds the split features and the
  // context row width. In the first categorical mapper, categories 0 and 3 share bin 0.
  m.bin_mappers = {Numerical({0.5f, 1.5f, 2.5f}), Numerical({-1.0f, 0.0f, 7.25f, 100.0f}),
                   Categorical({0, 2, 1, 0, 3}, 4), Numerical({0.0f}), Categorical({1}, 0)};
  BlockShape a;
  a.tier = 2;
  a.outputs = 2;
  a.d_attn = 3;
  a.gate_leaves = 4;
  // The one-leaf token tree covers the case where a tree has no node records at all.
  a.token_leaves = {3, 1, 5};
  BlockShape b;
  b.tier = 3;
  b.heads = 1;
  b.outputs = 2;
  b.mode = "score_tree";
  b.token_leaves = {2, 4};
  b.masks = false;
  m.blocks = {MakeBlock(a, features, 1), MakeBlock(b, features, 2)};
  m.context_rows = 3;
  m.context_bins = ContextBins(3, features);

  m.config.objective = "multiclass";
  m.config.num_class = 2;
  m.config.tier = 3;
  m.config.num_tokens = 3;
  m.config.num_heads = 2;
  m.config.d_attn = 3;
  m.config.attention_mode = "qk_leaf";
  m.config.eta_attn = 0.25;
  m.config.learning_rate = 0.1;
  // Not in the header: these come back at their defaults.
  m.config.num_threads = 4;
  m.config.seed = 99;
  m.config.token_num_leaves = 5;
  m.config.row_tau = 0.5;
  return m;
}

Model SmallModel() {
  Model m;
  const int features = 4;
  m.num_outputs = 2;
  m.init_score = {0.5, 0.75};
  m.bin_mappers = {Numerical({1.0f, 2.0f}), Numerical({0.0f}), Numerical({-2.0f, 3.0f}),
                   Categorical({0, 1, 2}, 2)};
  BlockShape s;
  s.outputs = 2;
  s.d_attn = 3;
  m.blocks = {MakeBlock(s, features, 3)};
  m.context_rows = 2;
  m.context_bins = ContextBins(2, features);
  m.config.objective = "regression";
  return m;
}

// Both blocks share one shape and differ only by salt. Tiers 2 and 3 keep the default heads, mode
// and leaf counts; tiers 0 and 1 get no self-attention arrays or masks, because MakeBlock adds
// those from tier 2 up.
Model TierModel(int tier) {
  Model m;
  const int features = 3;
  m.num_outputs = tier == 3 ? 3 : 1;
  m.init_score.assign(m.num_outputs, 0.125);
  m.bin_mappers = {Numerical({1.0f, 2.0f, 4.0f}), Categorical({0, 2, 1}, 2), Numerical({0.5f})};
  BlockShape s;
  s.tier = tier;
  s.outputs = m.num_outputs;
  if (tier == 0) {
    s.heads = 1;
    s.token_leaves = {4};
    s.gate_leaves = 2;
  } else if (tier == 1) {
    s.mode = "score_tree";
    s.token_leaves = {2, 3, 2};
  }
  m.blocks = {MakeBlock(s, features, 4), MakeBlock(s, features, 5)};
  if (tier == 3) {
    m.context_rows = 4;
    m.context_bins = ContextBins(4, features);
  }
  m.config.tier = tier;
  m.config.objective = tier == 3 ? "multiclass" : "regression";
  m.config.num_class = m.num_outputs;
  return m;
}

Tier5Model Tier5Fixture(const std::string& objective, int num_class) {
  const Config config = testing_common::TinyNetworkConfig(objective, num_class);
  const int features = 3;
  const int rows = 5;

  auto saved = std::make_shared<icl::IclSaved>();
  saved->objective = objective;
  saved->num_class = num_class;
  icl::IclModel& net = saved->model;
  net.Build(icl::IclDims::FromConfig(config, features));
  net.Init(5);
  if (!net.dims.classification) {
    // These are set by hand, not computed from the labels below, whose regression mean is 3.0.
    net.label_mean = 3.5;
    net.label_std = 2.25;
  }
  icl::ContextSnapshot& s = saved->context;
  s.num_rows = rows;
  s.num_features = features;
  s.x = Values(static_cast<std::size_t>(rows) * features, -0.75f);
  s.missing.resize(s.x.size());
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    // Marks cells 1, 5, 9 and 13 of the 15 as missing and zeroes their values.
    s.missing[i] = i % 4 == 1 ? 1 : 0;
    if (s.missing[i]) s.x[i] = 0.0f;
  }
  // Zero selects the regression labels below and keeps the modulo from dividing by zero. Three
  // classes give labels 0, 1, 2, 0, 1; regression gives 0, 1.5, 3, 4.5, 6.
  const int classes = net.dims.classification ? net.dims.num_classes : 0;
  for (int r = 0; r < rows; ++r) {
    s.y.push_back(classes > 0 ? static_cast<float>(r % classes) : 1.5f * static_cast<float>(r));
  }
  // One id per context row, deliberately unsorted, so reordering would show.
  s.rows = {17, 3, 42, 8, 0};

  Tier5Model model;
  model.num_outputs = net.dims.num_outputs;
  // Moving the pointer hands over ownership without moving the object, so net and s still refer to
  // live data.
  model.saved = std::move(saved);
  model.bin_mappers = {Numerical({-0.5f, 0.0f, 0.5f}), Numerical({0.25f}), Numerical({})};
  model.config = config;
  model.config.tier = 5;
  model.config.num_tokens = 7;
  model.config.learning_rate = 0.125;
  return model;
}

std::vector<std::uint8_t> LegacyImage(const Model& model, std::uint32_t version) {
  std::vector<std::uint8_t> out = {'T', 'A', 'R', 'N'};
  WriteU32(out, version);
  WriteStr(out, BoostedHeaderText(model.config));
  WriteI32(out, model.num_outputs);
  WriteU32(out, static_cast<std::uint32_t>(model.init_score.size()));
  for (const double s : model.init_score) WriteF64(out, s);
  WriteU32(out, static_cast<std::uint32_t>(model.blocks.size()));
  for (const AttentiveBlock& b : model.blocks) {
    // FirstTreeOffset counts these six integers as 6 * 4 bytes, followed by the mode string and
    // the leaf counts.
    for (const int v :
         {b.num_tokens, b.num_heads, b.num_outputs, b.d_attn, b.tier, b.gate_leaves}) {
      WriteI32(out, v);
    }
    WriteStr(out, b.attention_mode);
    for (const int leaves : b.token_leaves) WriteI32(out, leaves);
    for (const Tree* tree = b.token_trees.data(); tree != b.token_trees.data() + b.num_tokens;
         ++tree) {
      version <= 2 ? WriteTreeV2(out, *tree) : Serializer::WriteTree(out, *tree);
    }
    version <= 2 ? WriteTreeV2(out, b.gate_tree) : Serializer::WriteTree(out, b.gate_tree);
    // Tags run from 1 to 7 in list order. An empty array is still written and uses up its tag, so
    // the later tags do not shift.
    std::uint8_t tag = 1;
    for (const auto* v : {&b.leaf_value, &b.query, &b.key, &b.token_bias, &b.self_query,
                          &b.self_key, &b.pair_bias}) {
      Serializer::WriteFloat32Array(out, *v, tag++);
    }
    for (int h = 0; h < b.num_heads; ++h) WriteF32(out, b.rho[h]);
    for (int h = 0; h < b.num_heads; ++h) WriteF32(out, b.rho_a[h]);
    if (version >= 3) {
      // The count is written even when there are no masks, as zero.
      WriteU32(out, static_cast<std::uint32_t>(b.token_mask.size()));
      for (const std::uint32_t mask : b.token_mask) WriteU32(out, mask);
    }
  }
  WriteBinMapperSection(out, model.bin_mappers);
  // The checksum covers everything from the magic bytes on, and is computed before its own four
  // bytes are appended.
  WriteU32(out, Serializer::CRC32(out.data(), out.size()));
  return out;
}

// Only IOError is turned into text; another exception type propagates to the caller.
std::string LoadError(const std::vector<std::uint8_t>& image) {
  try {
    Serializer::Read(image.data(), image.size());
  } catch (const IOError& e) {
    return e.what();
  }
  return "no IOError";
}

// The image must already hold at least the four checksum bytes, or the subtraction wraps.
void Reseal(std::vector<std::uint8_t>& image) {
  const std::size_t payload = image.size() - 4;
  PatchU32(image, payload, Serializer::CRC32(image.data(), payload));
}

// The payload counts from the start of the file, magic included, and must not exceed the image
// size.
std::vector<std::uint8_t> WithPayload(const std::vector<std::uint8_t>& image, std::size_t payload) {
  std::vector<std::uint8_t> out(image.begin(), image.begin() + payload);
  WriteU32(out, Serializer::CRC32(out.data(), out.size()));
  return out;
}

std::vector<std::uint8_t> WithHeader(const std::vector<std::uint8_t>& image,
                                     const std::string& header) {
  std::vector<std::uint8_t> out(image.begin(), image.begin() + 8);
  WriteStr(out, header);
  // The offset comes from the old image's header length, so the new header may be longer or
  // shorter. The old checksum is dropped here.
  out.insert(out.end(), image.begin() + BodyOffset(image), image.end() - 4);
  WriteU32(out, Serializer::CRC32(out.data(), out.size()));
  return out;
}

// Stores the value little-endian, overwriting in place; at() throws if any of the four bytes lies
// past the end.
void PatchU32(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t PeekU32(const std::vector<std::uint8_t>& image, std::size_t offset) {
  std::uint32_t v = 0;
  // The cast comes before the shift because a byte would otherwise promote to signed int, and
  // shifting it by 24 could reach the sign bit.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(image.at(offset + i)) << (8 * i);
  return v;
}

// Magic, version and header length take four bytes each, with the length at offset 8; a 100-byte
// header puts the body at 112.
std::size_t BodyOffset(const std::vector<std::uint8_t>& image) { return 12 + PeekU32(image, 8); }

// With two initial scores the first block starts 8 + 16 + 4 = 28 bytes into the body.
std::size_t FirstBlockOffset(const std::vector<std::uint8_t>& image) {
  const std::size_t body = BodyOffset(image);
  // num_outputs, the initial-score count and scores, the block count.
  return body + 8 + 8 * static_cast<std::size_t>(PeekU32(image, body + 4)) + 4;
}

// For SmallModel, the tree lies 24 + 4 + 7 + 8 = 43 bytes into the block: six integers, the string
// length, "qk_leaf", and two leaf counts.
std::size_t FirstTreeOffset(const std::vector<std::uint8_t>& image, const AttentiveBlock& block) {
  const std::size_t mode_at = FirstBlockOffset(image) + 6 * 4;
  return mode_at + 4 + PeekU32(image, mode_at) + 4 * static_cast<std::size_t>(block.num_tokens);
}

// The block must be the image's own first block, since tree sizes come from its leaf counts.
// SmallModel's trees take 50 + 27 + 50 = 127 bytes.
std::size_t FirstArrayOffset(const std::vector<std::uint8_t>& image, const AttentiveBlock& block) {
  std::size_t at = FirstTreeOffset(image, block);
  for (const int leaves : block.token_leaves) at += TreeBytes(leaves);
  return at + TreeBytes(block.gate_leaves);
}

}  // namespace testing_io
}  // namespace tarnlight
