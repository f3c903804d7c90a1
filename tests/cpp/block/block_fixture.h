// A small random block for the block tests: made-up leaf ids per row (no trees needed), random
// gradients and Hessians, parameters from InitParams plus optional random attention
// parameters, and the engine, tables and work arrays wired together as the trainer does.
#pragma once

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "block/attention_engine.h"
#include "block/attention_tables.h"
#include "block/block_params.h"
#include "block/block_work.h"
#include "core/random.h"
#include "data/token_plan.h"
#include "tarnlight/config.h"

namespace tarnlight {
namespace testing_block {

struct Shape {
  int rows = 40;
  int tokens = 3;
  int heads = 2;
  int outputs = 2;
  int d = 2;
  int gate_leaves = 3;
  std::vector<std::int32_t> token_leaves = {3, 4, 2};
  int tier = 2;
  std::string mode = "qk_leaf";
};

class TestBlock {
 public:
  TestBlock(const Shape& shape, const Config& base, std::uint64_t seed)
      : shape_(shape), config_(Configure(shape, base)), engine_(config_, shape.rows, plan_) {
    plan_.num_tokens = shape.tokens;
    Rng rng(seed);
    const int n = shape.rows;
    work_.Resize(n, shape.tokens, shape.heads, shape.outputs, shape.tier);
    for (int t = 0; t <= shape.tokens; ++t) {
      const int leaves = t < shape.tokens ? shape.token_leaves[t] : shape.gate_leaves;
      for (int i = 0; i < n; ++i) {
        work_.leaf[static_cast<std::size_t>(t) * n + i] =
            static_cast<std::int16_t>(rng.NextBelow(leaves));
      }
    }
    grad_.resize(static_cast<std::size_t>(n) * shape.outputs);
    hess_.resize(grad_.size());
    for (std::size_t e = 0; e < grad_.size(); ++e) {
      grad_[e] = 2.0 * rng.NextUnit() - 1.0;
      hess_[e] = 0.1 + rng.NextUnit();
    }
    rng_seed_ = seed;
  }

  TestBlock(const TestBlock&) = delete;
  TestBlock& operator=(const TestBlock&) = delete;

  // Init + InitParams, then (scale > 0) random token biases, pair biases, self-attention
  // vectors and head logits of that scale so the attention is far from uniform.
  void InitParams(float scale) {
    params_.Init(shape_.tokens, shape_.heads, shape_.outputs, shape_.d, shape_.mode,
                 shape_.gate_leaves, shape_.token_leaves, shape_.tier);
    engine_.InitParams(params_, grad_, hess_, work_);
    if (scale <= 0.0f) return;
    Rng rng(rng_seed_ ^ 0xABCDEF);
    auto fill = [&](std::vector<float>& v) {
      for (float& x : v) x = scale * static_cast<float>(2.0 * rng.NextUnit() - 1.0);
    };
    fill(params_.query);
    fill(params_.key);
    fill(params_.self_query);
    fill(params_.self_key);
    for (auto& v : params_.token_bias) fill(v);
    for (auto& v : params_.pair_bias) fill(v);
    fill(params_.rho_logit);
    fill(params_.rho_a_logit);
    params_.UpdateRho();
    params_.UpdateRhoA();
  }

  void BuildTables() {
    engine_.BuildReadoutLUT(params_, readout_);
    if (shape_.tier >= 2) engine_.BuildSelfAttnLUT(params_, self_);
  }

  void Forward(bool uniform, const ForwardOpts& opts = ForwardOpts{}) {
    engine_.Forward(params_, readout_, self_, grad_, hess_, work_, uniform, opts);
  }

  // The pass over all rows of a block refitted on the attention sample: attention, outputs,
  // residuals and effective weights; no statistics, no head maps.
  void ForwardAttend() {
    ForwardOpts attend{};
    attend.readout_gradients = false;
    attend.self_attn_gradients = false;
    attend.collect_head_maps = false;
    Forward(false, attend);
  }

  // Re-sizes the work as a trainer's on more rows than the attention sample (no refit arrays;
  // no readout arrays either unless readout_arrays), keeping the leaf ids.
  void DropRefitArrays(bool readout_arrays) {
    const std::vector<std::int16_t> leaf = work_.leaf;
    work_.Resize(shape_.rows, shape_.tokens, shape_.heads, shape_.outputs, shape_.tier, false,
                 false);
    work_.leaf = leaf;
    work_.AddStageArrays(readout_arrays);
  }

  const Shape& shape() const { return shape_; }
  Config& config() { return config_; }
  TokenPlan& plan() { return plan_; }
  BlockParams& params() { return params_; }
  BlockWork& work() { return work_; }
  ReadoutLUT& readout() { return readout_; }
  SelfAttnLUT& self() { return self_; }
  AttentionEngine& engine() { return engine_; }
  std::vector<double>& grad() { return grad_; }
  std::vector<double>& hess() { return hess_; }

 private:
  static Config Configure(const Shape& shape, Config config) {
    config.tier = shape.tier;
    config.num_tokens = shape.tokens;
    config.num_heads = shape.heads;
    config.d_attn = shape.d;
    config.attention_mode = shape.mode;
    return config;
  }

  Shape shape_;
  Config config_;
  TokenPlan plan_;
  AttentionEngine engine_;
  BlockParams params_;
  BlockWork work_;
  ReadoutLUT readout_;
  SelfAttnLUT self_;
  std::vector<double> grad_;
  std::vector<double> hess_;
  std::uint64_t rng_seed_ = 0;
};

// The head-diversity penalty lambda * sum over head pairs i < j of cos(A_i, A_j)^2 of the
// H maps of `size` entries each, skipping heads with norm below 1e-12.
inline double DiversityPenalty(const std::vector<double>& maps, int heads, int size,
                               double lambda) {
  std::vector<double> norm(heads, 0.0);
  for (int h = 0; h < heads; ++h) {
    for (int e = 0; e < size; ++e) norm[h] += maps[h * size + e] * maps[h * size + e];
    norm[h] = std::sqrt(norm[h]);
  }
  double penalty = 0.0;
  for (int i = 0; i < heads; ++i) {
    for (int j = i + 1; j < heads; ++j) {
      if (norm[i] < 1e-12 || norm[j] < 1e-12) continue;
      double inner = 0.0;
      for (int e = 0; e < size; ++e) inner += maps[i * size + e] * maps[j * size + e];
      const double c = inner / (norm[i] * norm[j]);
      penalty += lambda * c * c;
    }
  }
  return penalty;
}

// True when two vectors hold the same bytes.
template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Runs fn with the default team set to `threads`, restoring the previous default afterwards.
template <typename Fn>
void WithThreads(int threads, Fn&& fn) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  fn();
  omp_set_num_threads(saved);
}

}  // namespace testing_block
}  // namespace tarnlight
