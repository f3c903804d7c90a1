// Refitter: construction, the leaf grouping, the block objective Q and the closed-form refit of
// the leaf values. The attention refits live in refit_attention.cc and refit_heads.cc.
#include "block/refitter.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "block/row_loss.h"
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
// Rows moved by one task of the value step's parallel loop.
constexpr std::int64_t kMoveBlockRows = 1024;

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
  pairs_ready_ = false;
  csr_.Build(work_, params_.num_tokens, params_.gate_leaves, params_.token_leaves, num_rows_);
  if (collective_ == nullptr) return;
  leaf_total_.assign(csr_.tree_leaves.size(), {});
  std::vector<std::int64_t> all;
  for (std::size_t u = 0; u < csr_.tree_leaves.size(); ++u) {
    for (int l = 0; l < csr_.tree_leaves[u]; ++l) all.push_back(csr_.LeafSize(u, l));
  }
  collective_->AllReduceSum(all.data(), all.size());
  std::size_t at = 0;
  for (std::size_t u = 0; u < csr_.tree_leaves.size(); ++u) {
    leaf_total_[u].assign(all.begin() + at, all.begin() + at + csr_.tree_leaves[u]);
    at += csr_.tree_leaves[u];
  }
}

bool Refitter::LeafEmpty(int tree, int leaf) const {
  if (collective_ == nullptr) return csr_.LeafSize(tree, leaf) == 0;
  return leaf_total_[tree][leaf] == 0;
}

void Refitter::SumOverWorkers(std::vector<double>* slots) const {
  if (collective_ != nullptr) collective_->AllReduceSum(slots->data(), slots->size());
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
  // A work without readout attention holds a uniform block's rows (a block refitted on the
  // attention sample never evaluates Q on all rows): every row's weights are the 1 / T and
  // -ln T the uniform pass writes, read here from one row of them instead of N.
  const bool per_row = work_.has_readout_arrays();
  std::vector<float> uniform_alpha;
  std::vector<float> uniform_log_alpha;
  if (!per_row) {
    const int tokens = params_.num_tokens;
    uniform_alpha.assign(per_row_attn, 1.0f / static_cast<float>(tokens));
    uniform_log_alpha.assign(per_row_attn, -std::log(static_cast<float>(tokens)));
  }
  const float* alpha = per_row ? work_.alpha.data() : uniform_alpha.data();
  const float* log_alpha = per_row ? work_.log_alpha.data() : uniform_log_alpha.data();
  const std::size_t attn_stride = per_row ? per_row_attn : 0;

  // The row sum with K and H * T fixed at compile time for the common shapes (0: read at run
  // time), so the per-row loops unroll; the terms and their order are the same in every form.
  auto sum_rows = [&](auto fixed_outputs, auto fixed_attn) {
    constexpr int kOutputs = decltype(fixed_outputs)::value;
    constexpr int kAttn = decltype(fixed_attn)::value;
    return ChunkedAccumulate(num_rows_, work_factor, [&](double acc, std::int32_t i) {
      const std::size_t base = static_cast<std::size_t>(i) * outputs;
      const std::size_t a = static_cast<std::size_t>(i) * attn_stride;
      return AddRowLoss<kOutputs, kAttn>(acc, g + base, h + base, y + base, outputs, alpha + a,
                                         log_alpha + a, per_row_attn, entropy, lambda_ent);
    });
  };
  using One = std::integral_constant<int, 1>;
  double q;
  if (outputs == 1 && per_row_attn == 1) {
    q = sum_rows(One{}, One{});
  } else if (outputs == 1 && per_row_attn == 16) {
    q = sum_rows(One{}, std::integral_constant<int, 16>{});
  } else {
    q = sum_rows(std::integral_constant<int, 0>{}, std::integral_constant<int, 0>{});
  }
  return AddPenalties(SumOverWorkers(q));
}

double Refitter::SumOverWorkers(double local) const {
  if (collective_ != nullptr) collective_->AllReduceSum(&local, 1);
  return local;
}

double Refitter::AddPenalties(double q) const {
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

namespace {

// One token's leaf sums over the rows in ascending order, one chain per (leaf, output), added
// into grad_sum and curv_sum ([l][k]); count[l] counts the rows of leaf l. kOut > 0 fixes the
// number of outputs at compile time (0 reads k_out), so the one-output loop is a handful of
// instructions per row; the terms and their order are the same in every form.
template <int kOut>
void AddLeafSums(const std::int16_t* leaf, int leaves, std::int64_t n, const float* gamma_of,
                 std::int64_t gamma_stride, const double* residual, const double* hess,
                 std::int64_t k_out_runtime, double* grad_sum, double* curv_sum,
                 std::int32_t* count) {
  const std::int64_t k_out = kOut > 0 ? kOut : k_out_runtime;
  for (std::int64_t i = 0; i < n; ++i) {
    const int l = leaf[i];
    if (l < 0 || l >= leaves) continue;
    ++count[l];
    const double gamma = gamma_of[i * gamma_stride];
    for (std::int64_t k = 0; k < k_out; ++k) {
      grad_sum[l * k_out + k] += gamma * residual[i * k_out + k];
      curv_sum[l * k_out + k] += gamma * gamma * hess[i * k_out + k];
    }
  }
}

// Rows [begin, end) move by their leaf's step times their effective weight; the residuals
// follow. Rows are independent.
template <int kOut>
void MoveRows(const std::int16_t* leaf, int leaves, std::int64_t begin, std::int64_t end,
              const float* gamma_of, std::int64_t gamma_stride, const float* step,
              const double* grad, const double* hess, std::int64_t k_out_runtime, double* output,
              double* residual) {
  const std::int64_t k_out = kOut > 0 ? kOut : k_out_runtime;
  for (std::int64_t i = begin; i < end; ++i) {
    const int l = leaf[i];
    if (l < 0 || l >= leaves) continue;
    const double gamma = gamma_of[i * gamma_stride];
    for (std::int64_t k = 0; k < k_out; ++k) {
      const std::int64_t e = i * k_out + k;
      output[e] = std::fma(gamma, static_cast<double>(step[l * k_out + k]), output[e]);
      residual[e] = std::fma(hess[e], output[e], grad[e]);
    }
  }
}

}  // namespace

void Refitter::RefitValues() {
  const int tokens = params_.num_tokens;
  const int outputs = params_.num_outputs;
  const double lambda_v = config_.lambda_v;
  const double eps = config_.eps_damping;
  const std::int64_t n = num_rows_;
  const std::int64_t k_out = outputs;
  std::vector<double> grad_sum;
  std::vector<double> curv_sum;
  std::vector<std::int32_t> count;
  std::vector<float> step;
  double* output = work_.output.data();
  double* residual = work_.residual.data();
  const double* grad = grad_.data();
  const double* hess = hess_.data();
  for (int t = 0; t < tokens; ++t) {
    const int leaves = params_.token_leaves[t];
    const std::int16_t* leaf = work_.leaf.data() + t * n;
    const float* gamma_of = work_.effective_weight.data() + t;
    float* values = params_.leaf_value.data() + params_.ValueIndex(t, 0);
    // Every leaf's sums run over its rows in ascending order, as one chain per (leaf, output):
    // a single pass over the rows in order visits each leaf's rows in exactly that order, with
    // contiguous reads instead of one scattered read per row and leaf.
    grad_sum.resize(static_cast<std::size_t>(leaves) * k_out);
    curv_sum.resize(grad_sum.size());
    count.assign(leaves, 0);
    // The penalty starts each chain; over several workers only rank 0's chains carry it, and
    // rank 0's sums come first in the reduction, so one worker gives the same bits as none.
    const bool penalised = collective_ == nullptr || collective_->rank() == 0;
    for (std::size_t e = 0; e < grad_sum.size(); ++e) {
      grad_sum[e] = penalised ? lambda_v * values[e] : 0.0;
      curv_sum[e] = penalised ? lambda_v : 0.0;
    }
    if (outputs == 1) {
      AddLeafSums<1>(leaf, leaves, n, gamma_of, tokens, residual, hess, k_out, grad_sum.data(),
                     curv_sum.data(), count.data());
    } else {
      AddLeafSums<0>(leaf, leaves, n, gamma_of, tokens, residual, hess, k_out, grad_sum.data(),
                     curv_sum.data(), count.data());
    }
    if (collective_ != nullptr) {
      collective_->AllReduceSum(grad_sum.data(), grad_sum.size());
      collective_->AllReduceSum(curv_sum.data(), curv_sum.size());
      std::vector<std::int64_t> total(count.begin(), count.end());
      collective_->AllReduceSum(total.data(), total.size());
      for (int l = 0; l < leaves; ++l) count[l] = total[l] > 0 ? 1 : 0;
    }
    // Leaves without rows keep their values; the others take one damped Newton step.
    step.assign(grad_sum.size(), 0.0f);
    for (int l = 0; l < leaves; ++l) {
      if (count[l] == 0) continue;
      for (std::int64_t k = 0; k < k_out; ++k) {
        const std::size_t e = static_cast<std::size_t>(l) * k_out + k;
        step[e] = static_cast<float>(-grad_sum[e] / std::max(eps, curv_sum[e]));
        values[e] += step[e];
      }
    }
    // Every row moves by its own leaf's step, in blocks of rows on the team.
    const std::int64_t blocks = (n + kMoveBlockRows - 1) / kMoveBlockRows;
    const float* steps = step.data();
    ParallelFor(0, blocks, kSerialRowWork / (k_out * kMoveBlockRows), [&](std::int64_t b) {
      const std::int64_t begin = b * kMoveBlockRows;
      const std::int64_t end = std::min(n, begin + kMoveBlockRows);
      if (outputs == 1) {
        MoveRows<1>(leaf, leaves, begin, end, gamma_of, tokens, steps, grad, hess, k_out, output,
                    residual);
      } else {
        MoveRows<0>(leaf, leaves, begin, end, gamma_of, tokens, steps, grad, hess, k_out, output,
                    residual);
      }
    });
  }
}

}  // namespace tarnlight
