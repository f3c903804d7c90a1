// Refitter: construction, the leaf grouping, the block objective Q and the closed-form refit of
// the leaf values. The attention refits live in refit_attention.cc and refit_heads.cc.
#include "block/refitter.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"

namespace tarnlight {

namespace {

// Sum of squares of a float vector in index order, in double.
double SumSquares(const std::vector<float>& v) {
  double acc = 0.0;
  for (float x : v) acc += static_cast<double>(x) * x;
  return acc;
}

// Leaves of one token are refitted on the calling thread when the rows they cover are few.
constexpr std::int64_t kSerialRowWork = 32767;

}  // namespace

Refitter::Refitter(const Config& config, const std::vector<double>& grad,
                   const std::vector<double>& hess, BlockWork& work, BlockParams& params,
                   AttentionEngine& engine, ReadoutLUT& readout, SelfAttnLUT& self)
    : config_(config),
      grad_(grad),
      hess_(hess),
      work_(work),
      params_(params),
      engine_(engine),
      readout_(readout),
      self_(self),
      num_rows_(work.num_rows) {}

void Refitter::BuildCSR() {
  csr_.Build(work_, params_.num_tokens, params_.gate_leaves, params_.token_leaves, num_rows_);
}

double Refitter::EvaluateQ() const {
  const int outputs = params_.num_outputs;
  const int per_row_attn = params_.num_heads * params_.num_tokens;
  const bool entropy = config_.lambda_ent > 0.0;
  const double lambda_ent = config_.lambda_ent;
  const std::int64_t work_factor =
      entropy ? static_cast<std::int64_t>(outputs) * (per_row_attn + 1) : outputs;
  const double* g = grad_.data();
  const double* h = hess_.data();
  const double* y = work_.output.data();
  const float* alpha = work_.alpha.data();
  const float* log_alpha = work_.log_alpha.data();

  double q = ChunkedAccumulate(num_rows_, work_factor, [&](double acc, std::int32_t i) {
    const std::size_t base = static_cast<std::size_t>(i) * outputs;
    for (int k = 0; k < outputs; ++k) {
      const double yk = y[base + k];
      acc += g[base + k] * yk + 0.5 * h[base + k] * yk * yk;
    }
    if (entropy) {
      const std::size_t a = static_cast<std::size_t>(i) * per_row_attn;
      for (int e = 0; e < per_row_attn; ++e) acc += lambda_ent * alpha[a + e] * log_alpha[a + e];
    }
    return acc;
  });

  q += 0.5 * config_.lambda_v * SumSquares(params_.leaf_value);
  if (params_.attention_mode == "score_tree") {
    q += 0.5 * config_.lambda_z * SumSquares(params_.query);
  } else {
    q += 0.5 * config_.lambda_q * SumSquares(params_.query);
    q += 0.5 * config_.lambda_k * SumSquares(params_.key);
  }
  if (config_.tier >= 2) {
    q += 0.5 * config_.lambda_q * SumSquares(params_.self_query);
    q += 0.5 * config_.lambda_k * SumSquares(params_.self_key);
  }
  return q;
}

void Refitter::RefitValues() {
  const int tokens = params_.num_tokens;
  const int outputs = params_.num_outputs;
  const double lambda_v = config_.lambda_v;
  const double eps = config_.eps_damping;
  const bool serial = static_cast<std::int64_t>(num_rows_) * outputs <= kSerialRowWork;
  for (int t = 0; t < tokens; ++t) {
    const int leaves = params_.token_leaves[t];
    // Rows of different leaves are disjoint, so each leaf updates its rows' outputs alone.
    ParallelForDynamic(0, leaves, serial ? leaves : 0, [&](std::int64_t leaf) {
      const int l = static_cast<int>(leaf);
      const std::int32_t count = csr_.LeafSize(t, l);
      if (count == 0) return;
      const std::int32_t* rows = csr_.LeafRows(t, l);
      float* value = params_.leaf_value.data() + params_.ValueIndex(t, l);
      float stack_step[64];
      std::vector<float> heap_step;
      float* step = stack_step;
      if (outputs > 64) {
        heap_step.resize(outputs);
        step = heap_step.data();
      }
      for (int k = 0; k < outputs; ++k) {
        double g = lambda_v * value[k];
        double c = lambda_v;
        for (std::int32_t r = 0; r < count; ++r) {
          const std::size_t i = rows[r];
          const double gamma = work_.effective_weight[i * tokens + t];
          g += gamma * work_.residual[i * outputs + k];
          c += gamma * gamma * hess_[i * outputs + k];
        }
        step[k] = static_cast<float>(-g / std::max(eps, c));
        value[k] += step[k];
      }
      for (std::int32_t r = 0; r < count; ++r) {
        const std::size_t i = rows[r];
        const double gamma = work_.effective_weight[i * tokens + t];
        for (int k = 0; k < outputs; ++k) {
          const std::size_t e = i * outputs + k;
          work_.output[e] = std::fma(gamma, static_cast<double>(step[k]), work_.output[e]);
          work_.residual[e] = std::fma(hess_[e], work_.output[e], grad_[e]);
        }
      }
    });
  }
}

}  // namespace tarnlight
