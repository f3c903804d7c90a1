// ModelToJson: a plain writer of numbers, arrays and objects; no reader exists.
#include "io/json_dump.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "booster/booster_access.h"
#include "model/tree_shap.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

// Builds the JSON text of a boosted model by appending to one string in document order. JsonWriter
// keeps that string and a flag that decides where commas go; callers must emit keys, values and
// balanced brackets in the right order. ModelToJson writes the model-wide values, the features and
// then the blocks, handing their trees to WriteTree. When binned rows are given, CountCovers first
// runs them through a tree to get its row counts. Booster::DumpJson decides whether the training
// data can supply those rows.
class JsonWriter {
 public:
  std::string& text() { return text_; }
  void Key(const char* key) {
    Separate();
    text_ += '"';
    text_ += key;
    text_ += "\":";
    // The value after a key must not get a comma, so the key marks the position as fresh again.
    fresh_ = true;
  }
  void Open(char bracket) {
    Separate();
    text_ += bracket;
    fresh_ = true;
  }
  void Close(char bracket) {
    text_ += bracket;
    // The closed container is now a finished item, so its next sibling needs a comma. An empty
    // container would otherwise leave the flag set by Open and lose that comma.
    fresh_ = false;
  }
  void Number(double v, const char* format = "%.17g") {
    Separate();
    // JSON has no literal for NaN or infinity, so both become null. Separate has already run, so
    // the null still takes its place in an array.
    if (!std::isfinite(v)) {
      text_ += "null";
      return;
    }
    // The longest %.17g result, such as -1.7976931348623157e+308, has 24 characters and fits with
    // its terminator.
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), format, v);
    text_ += buffer;
  }
  // Nine significant digits are enough to recover a float exactly, as 17 are for a double.
  void Float(float v) { Number(v, "%.9g"); }
  void Int(long long v) {
    Separate();
    text_ += std::to_string(v);
  }
  void Bool(bool v) {
    Separate();
    text_ += v ? "true" : "false";
  }
  void String(const std::string& s) {
    Separate();
    text_ += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') text_ += '\\';
      text_ += c;
    }
    text_ += '"';
  }
  template <typename T>
  void FloatArray(const char* key, const std::vector<T>& values) {
    Key(key);
    Open('[');
    // Elements are narrowed to float first, so a vector of doubles is printed with float
    // precision.
    for (T v : values) Float(static_cast<float>(v));
    Close(']');
  }

 private:
  // A comma before every item but the first of an object or array, and none after a key.
  void Separate() {
    // Open('['), Int(1), Int(2), Close(']') gives [1,2]: the first item finds the flag set and
    // clears it, the second finds it clear and adds the comma.
    if (!fresh_) text_ += ',';
    fresh_ = false;
  }
  std::string text_;
  bool fresh_ = true;
};

// Categories (numbers) whose bin goes left at a categorical split.
std::vector<long long> LeftCategories(const BinMapper& mapper, std::uint64_t mask) {
  std::vector<long long> out;
  for (std::size_t c = 0; c < mapper.category_to_bin.size(); ++c) {
    const std::uint32_t bin = mapper.category_to_bin[c];
    // Bin 0 is never listed, and bins above 63 are excluded before the shift, which is undefined
    // for 64 or more. With mask 0b1010 and category_to_bin {1, 2, 3, 0}, categories 0 and 2 are
    // listed.
    if (bin != 0 && bin <= 63 && ((mask >> bin) & 1u)) out.push_back(static_cast<long long>(c));
  }
  return out;
}

// leaf_values points at this tree's first leaf, with k values per leaf. A null leaf_values or
// covers drops the matching keys from the output.
void WriteTree(JsonWriter& w, const Tree& tree, const Model& model, const float* leaf_values, int k,
               const TreeCovers* covers) {
  w.Open('{');
  w.Key("num_leaves");
  w.Int(tree.num_leaves);
  w.Key("nodes");
  w.Open('[');
  // A binary tree with L leaves has L - 1 split nodes, so a single-leaf tree writes an empty nodes
  // array.
  for (std::int32_t i = 0; i + 1 < tree.num_leaves; ++i) {
    const std::int32_t f = tree.split_feature[i];
    const bool categorical = tree.is_categorical[i] != 0;
    w.Open('{');
    w.Key("split_feature");
    w.Int(f);
    w.Key("threshold_bin");
    w.Int(tree.threshold_bin[i]);
    w.Key("decision_type");
    w.String(categorical ? "in" : "<=");
    w.Key("threshold");
    // Thresholds can be recovered only from a bin mapper. Without one for this feature, a
    // categorical split prints an empty list and a numerical split prints null.
    const bool known = f >= 0 && static_cast<std::size_t>(f) < model.bin_mappers.size();
    if (categorical) {
      w.Open('[');
      if (known) {
        for (long long c : LeftCategories(model.bin_mappers[f], tree.category_mask[i])) w.Int(c);
      }
      w.Close(']');
    } else {
      // Bin b holds the values up to upper_bounds[b - 1]: the split sends x <= that bound left.
      const std::size_t b = tree.threshold_bin[i];
      // Bin 3 prints upper_bounds[2]. Bin 0 and bins past the last bound have no bound to print.
      if (known && b >= 1 && b <= model.bin_mappers[f].upper_bounds.size()) {
        w.Float(model.bin_mappers[f].upper_bounds[b - 1]);
      } else {
        // Number turns the infinity into null, so the key is still present.
        w.Number(INFINITY);
      }
    }
    w.Key("missing_left");
    w.Bool(tree.default_left[i] != 0);
    w.Key("left");
    w.Int(tree.left_child[i]);
    w.Key("right");
    w.Int(tree.right_child[i]);
    if (covers) {
      w.Key("count");
      w.Number(covers->node[i]);
    }
    w.Close('}');
  }
  w.Close(']');
  if (leaf_values) {
    w.Key("leaf_values");
    w.Open('[');
    for (std::int32_t l = 0; l < tree.num_leaves; ++l) {
      w.Open('[');
      // Values are stored leaf by leaf: with k = 3, leaf 2 starts at index 6.
      for (int c = 0; c < k; ++c) w.Float(leaf_values[static_cast<std::size_t>(l) * k + c]);
      w.Close(']');
    }
    w.Close(']');
  }
  if (covers) {
    w.Key("leaf_count");
    w.Open('[');
    for (double c : covers->leaf) w.Number(c);
    w.Close(']');
  }
  w.Close('}');
}

// Bins are indexed feature first, then row, so the callback fixes row i and looks up whichever
// feature it is asked for. With no rows the result is what EmptyCovers returned.
TreeCovers CountCovers(const Tree& tree, const std::vector<std::vector<std::uint8_t>>& bins,
                       std::int32_t rows) {
  TreeCovers covers = EmptyCovers(tree);
  for (std::int32_t i = 0; i < rows; ++i) {
    AddToCovers(
        tree, [&](std::int32_t f) { return static_cast<int>(bins[f][i]); }, &covers);
  }
  return covers;
}

}  // namespace

// When bins is not null, it needs a column for each feature the trees look up, with at least
// `rows` entries in it.
std::string ModelToJson(const Model& model, const std::vector<std::vector<std::uint8_t>>* bins,
                        std::int32_t rows) {
  JsonWriter w;
  w.Open('{');
  w.Key("objective");
  w.String(model.config.objective);
  w.Key("num_outputs");
  w.Int(model.num_outputs);
  w.Key("num_features");
  w.Int(static_cast<long long>(model.bin_mappers.size()));
  w.Key("learning_rate");
  w.Number(model.config.learning_rate);
  w.Key("eta_attn");
  w.Number(model.config.eta_attn);
  w.Key("init_score");
  w.Open('[');
  for (double v : model.init_score) w.Number(v);
  w.Close(']');
  w.Key("context_rows");
  w.Int(model.context_rows);
  w.Key("features");
  w.Open('[');
  for (const BinMapper& m : model.bin_mappers) {
    w.Open('{');
    w.Key("type");
    w.String(m.feature_type == FeatureType::kCategorical ? "categorical" : "numerical");
    w.FloatArray("upper_bounds", m.upper_bounds);
    w.Close('}');
  }
  w.Close(']');
  w.Key("blocks");
  w.Open('[');
  for (const AttentiveBlock& block : model.blocks) {
    const int K = block.num_outputs;
    w.Open('{');
    w.Key("tier");
    w.Int(block.tier);
    w.Key("num_tokens");
    w.Int(block.num_tokens);
    w.Key("num_heads");
    w.Int(block.num_heads);
    w.Key("num_outputs");
    w.Int(K);
    w.Key("d_attn");
    w.Int(block.d_attn);
    w.Key("attention_mode");
    w.String(block.attention_mode);
    w.Key("gate_leaves");
    w.Int(block.gate_leaves);
    // Only the first num_heads entries are written, the same range that WriteBlock stores in a
    // model file.
    w.FloatArray("rho", std::vector<float>(block.rho.begin(), block.rho.begin() + block.num_heads));
    w.FloatArray("rho_a",
                 std::vector<float>(block.rho_a.begin(), block.rho_a.begin() + block.num_heads));
    w.FloatArray("query", block.query);
    w.FloatArray("key", block.key);
    w.FloatArray("token_bias", block.token_bias);
    w.FloatArray("self_query", block.self_query);
    w.FloatArray("self_key", block.self_key);
    w.FloatArray("pair_bias", block.pair_bias);
    w.Key("token_mask");
    w.Open('[');
    // Int takes a long long, so a mask with its top bit set still prints as a positive number.
    for (std::uint32_t m : block.token_mask) w.Int(m);
    w.Close(']');
    w.Key("cross_gamma");
    w.Float(block.cross_gamma);
    w.Key("row_tau");
    w.Float(block.row_tau);
    w.Key("token_trees");
    w.Open('[');
    // The leaf values of the token trees lie end to end in leaf_value. With K = 2 and token_leaves
    // {4, 3}, the first tree starts at 0, the second at 8, and the offset ends at 14.
    std::size_t offset = 0;
    for (int t = 0; t < block.num_tokens; ++t) {
      const Tree& tree = block.token_trees[t];
      const TreeCovers covers = bins ? CountCovers(tree, *bins, rows) : TreeCovers();
      // The empty covers built without bins must not reach WriteTree, which would index them per
      // node; null turns the counts off.
      WriteTree(w, tree, model, block.leaf_value.data() + offset, K, bins ? &covers : nullptr);
      offset += static_cast<std::size_t>(block.token_leaves[t]) * K;
    }
    w.Close(']');
    w.Key("gate_tree");
    const TreeCovers gate_covers = bins ? CountCovers(block.gate_tree, *bins, rows) : TreeCovers();
    // The gate tree is written without leaf values, so K is not used for it.
    WriteTree(w, block.gate_tree, model, nullptr, K, bins ? &gate_covers : nullptr);
    w.Close('}');
  }
  w.Close(']');
  w.Close('}');
  return w.text();
}

std::string Booster::DumpJson() const {
  const State& s = *state_;
  const auto* boosted = dynamic_cast<const BoostedLearner*>(s.learner.get());
  // Only a BoostedLearner holds the Model this dump walks, so another learner kind ends here.
  if (boosted == nullptr) throw ConfigError("dump_model is not available for tier-5 models");
  const Model& model = boosted->model();
  // Row counts come from the training dataset when the booster holds one of the model's width.
  const bool counts =
      s.train_data && !model.bin_mappers.empty() &&
      static_cast<std::size_t>(s.train_data->NumFeatures()) == model.bin_mappers.size();
  // Null bins with zero rows make ModelToJson omit the count and leaf_count keys.
  return ModelToJson(model, counts ? &s.train_data->Bins() : nullptr,
                     counts ? s.train_data->NumData() : 0);
}

}  // namespace tarnlight
