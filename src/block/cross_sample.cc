// BlockTrainer::ApplyCrossSample (tier 3): each row attends to the fixed context rows by the
// number of trees in which they share its leaf, and the block output moves towards the
// attended outputs by the single step gamma that minimises the quadratic loss model. The
// attention gives the bits of the model's kernels (AttendToContext, many rows at once) and the
// move uses them, so the training scores are the scores prediction gives the training rows.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "block/block_trainer.h"
#include "block/context_attention.h"
#include "core/parallel.h"
#include "model/attention_kernels.h"
#include "tarnlight/config.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

// Rows whose sums over the context run side by side: one row's sum is a chain of dependent
// additions, and several chains keep the adder busy.
constexpr int kRowsAtOnce = 4;

// table[m * (U + 1) + s]: the weight CountWeights gives a context row sharing s leaves with a
// row whose largest count over the context is m, for every m in 0..U.
std::vector<float> CountWeightTable(int trees, double inv_tau) {
  const int levels = trees + 1;
  std::vector<float> table(static_cast<std::size_t>(levels) * levels, 0.0f);
  for (int m = 0; m < levels; ++m) CountWeights(m, inv_tau, table.data() + m * levels);
  return table;
}

// shared[c]: the number of trees in which row i and context row c share a leaf. Returns the
// largest count.
int SharedLeaves(const ContextSet& context, const std::int16_t* row_leaf, std::int64_t row_stride,
                 std::int64_t i, std::int16_t* shared) {
  const std::int64_t contexts = context.contexts;
  std::fill(shared, shared + contexts, std::int16_t{0});
  for (int u = 0; u < context.trees; ++u) {
    const std::int16_t own = row_leaf[u * row_stride + i];
    const std::int16_t* leaf = context.leaf.data() + u * contexts;
    for (std::int64_t c = 0; c < contexts; ++c) {
      shared[c] = static_cast<std::int16_t>(shared[c] + (leaf[c] == own ? 1 : 0));
    }
  }
  std::int16_t top = 0;
  for (std::int64_t c = 0; c < contexts; ++c) top = shared[c] > top ? shared[c] : top;
  return top;
}

// The sums of kRowsAtOnce rows over the context in context order: sum[r] of the weights and
// acc[r * K + k] of weight times output k, each term added as AttendedOutput adds it. kOut > 0
// fixes K at compile time and keeps the sums in locals; 0 reads K from the context set.
template <int kOut>
void SumOverContext(const ContextSet& context, const std::int16_t* shared,
                    const float* const* weight, double* sum, double* acc) {
  const int k_out = kOut > 0 ? kOut : context.outputs;
  const std::int64_t contexts = context.contexts;
  const double* output = context.output.data();
  double s[kRowsAtOnce] = {};
  double local[kRowsAtOnce * (kOut > 0 ? kOut : 1)] = {};
  double* a = kOut > 0 ? local : acc;
  for (std::int64_t c = 0; c < contexts; ++c) {
    const double* out = output + c * k_out;
    for (int r = 0; r < kRowsAtOnce; ++r) {
      const double e = weight[r][shared[r * contexts + c]];
      s[r] += e;
      for (int k = 0; k < k_out; ++k) a[r * k_out + k] += e * out[k];
    }
  }
  for (int r = 0; r < kRowsAtOnce; ++r) sum[r] = s[r];
  if (kOut > 0) std::copy(local, local + kRowsAtOnce * k_out, acc);
}

#if defined(__AVX2__)

// Rows that share one count pass: one per 8-bit lane of a register.
constexpr int kLaneRows = 32;

// The one-output lanes path: true when every context leaf id lies in [0, 127), so that leaf
// ids compare in 8-bit lanes. A row's id that does not fit saturates to -128 or 127 in its
// lane, which matches no context leaf, as it matches none in 16 bits.
bool FitsByteLanes(const ContextSet& context) {
  for (std::int16_t l : context.leaf) {
    if (l < 0 || l >= 127) return false;
  }
  return true;
}

// The shared-leaf counts of 32 rows (one per 8-bit lane; own[u] holds their leaves in tree u)
// with every context row: counts[c * 32 + r]. Returns each row's largest count in its lane.
// kTrees > 0 fixes the number of trees, so the rows' leaves stay in registers.
template <int kTrees>
__m256i CountShared(const std::int8_t* context_leaf, std::int64_t contexts, int runtime_trees,
                    const __m256i* own, std::uint8_t* counts) {
  const int trees = kTrees > 0 ? kTrees : runtime_trees;
  __m256i top = _mm256_setzero_si256();
  for (std::int64_t c = 0; c < contexts; ++c) {
    __m256i shared = _mm256_setzero_si256();
    for (int u = 0; u < trees; ++u) {
      const __m256i leaf = _mm256_set1_epi8(context_leaf[u * contexts + c]);
      shared = _mm256_sub_epi8(shared, _mm256_cmpeq_epi8(own[u], leaf));
    }
    top = _mm256_max_epu8(top, shared);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(counts + c * kLaneRows), shared);
  }
  return top;
}

// AttendToContext with one output, 32 rows at a time with a row in each 8-bit lane: one pass
// over the context counts the shared leaves of the 32 rows (16 bits would hold half the rows),
// then each row's two sums over the context run in a double lane of their own, 16 rows at a
// time, their weights gathered from the count table. Every lane adds its terms one at a time in
// context order, as prediction does.
void AttendToContextLanes(const ContextSet& context, const std::int16_t* row_leaf,
                          std::int64_t row_stride, std::int64_t begin, std::int64_t end,
                          double* attended) {
  const int trees = context.trees;
  const int levels = trees + 1;
  const std::int64_t contexts = context.contexts;
  // The count table in double: a weight converted once, as each term converts it.
  const std::vector<float> table = CountWeightTable(trees, context.inv_tau);
  const std::vector<double> weight(table.begin(), table.end());
  const std::vector<std::int8_t> context_leaf(context.leaf.begin(), context.leaf.end());
  // counts[c * 32 + r]: the leaves row r of the group shares with context row c.
  std::vector<std::uint8_t> counts(static_cast<std::size_t>(contexts) * kLaneRows);
  __m256i own[kMaxTokens + 1];
  const double* output = context.output.data();
  for (std::int64_t first = begin; first < end; first += kLaneRows) {
    // The last group repeats its last row where rows run out; those results are not written.
    alignas(32) std::int16_t leaf16[kLaneRows];
    for (int u = 0; u < trees; ++u) {
      for (int r = 0; r < kLaneRows; ++r) {
        leaf16[r] = row_leaf[u * row_stride + std::min<std::int64_t>(first + r, end - 1)];
      }
      const __m256i lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(leaf16));
      const __m256i hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(leaf16 + 16));
      // packs interleaves the 128-bit halves; the permutation puts the rows back in order.
      own[u] = _mm256_permute4x64_epi64(_mm256_packs_epi16(lo, hi), 0xD8);
    }
    const __m256i top =
        trees == 9 ? CountShared<9>(context_leaf.data(), contexts, trees, own, counts.data())
                   : CountShared<0>(context_leaf.data(), contexts, trees, own, counts.data());
    alignas(32) std::uint8_t row_top[kLaneRows];
    _mm256_store_si256(reinterpret_cast<__m256i*>(row_top), top);
    for (int half = 0; half < kLaneRows && first + half < end; half += 16) {
      // The start of each row's table row, for rows half .. half + 15, four to a register.
      __m128i base[4];
      for (int q = 0; q < 4; ++q) {
        const int r = half + 4 * q;
        base[q] = _mm_setr_epi32(row_top[r] * levels, row_top[r + 1] * levels,
                                 row_top[r + 2] * levels, row_top[r + 3] * levels);
      }
      // The masked gather with every lane set: the plain one leaves its source undefined,
      // which the compiler warns about.
      const __m256d zero = _mm256_setzero_pd();
      const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
      __m256d sum[4];
      __m256d acc[4];
      for (int q = 0; q < 4; ++q) sum[q] = acc[q] = zero;
      for (std::int64_t c = 0; c < contexts; ++c) {
        __m128i count =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts.data() + c * kLaneRows + half));
        const __m256d out = _mm256_broadcast_sd(output + c);
        for (int q = 0; q < 4; ++q) {
          const __m128i index = _mm_add_epi32(base[q], _mm_cvtepu8_epi32(count));
          count = _mm_srli_si128(count, 4);
          const __m256d e = _mm256_mask_i32gather_pd(zero, weight.data(), index, all, 8);
          sum[q] = _mm256_add_pd(sum[q], e);
          acc[q] = _mm256_add_pd(acc[q], _mm256_mul_pd(e, out));
        }
      }
      alignas(32) double row_sum[16];
      alignas(32) double row_acc[16];
      for (int q = 0; q < 4; ++q) {
        _mm256_store_pd(row_sum + 4 * q, sum[q]);
        _mm256_store_pd(row_acc + 4 * q, acc[q]);
      }
      const int rows = static_cast<int>(std::min<std::int64_t>(16, end - first - half));
      for (int r = 0; r < rows; ++r) {
        const double inv_sum = 1.0 / (row_sum[r] + 1e-30);
        attended[first - begin + half + r] = inv_sum * row_acc[r];
      }
    }
  }
}

#endif

}  // namespace

void AttendToContext(const ContextSet& context, const std::int16_t* row_leaf,
                     std::int64_t row_stride, std::int64_t begin, std::int64_t end,
                     double* attended) {
  if (end <= begin) return;
#if defined(__AVX2__)
  if (context.outputs == 1 && context.trees <= kMaxTokens + 1 && FitsByteLanes(context)) {
    AttendToContextLanes(context, row_leaf, row_stride, begin, end, attended);
    return;
  }
#endif
  const int k_out = context.outputs;
  const int levels = context.trees + 1;
  const std::int64_t contexts = context.contexts;
  const std::vector<float> table = CountWeightTable(context.trees, context.inv_tau);
  std::vector<std::int16_t> shared(static_cast<std::size_t>(kRowsAtOnce) * contexts);
  std::vector<double> acc(static_cast<std::size_t>(kRowsAtOnce) * k_out);
  // Up to five outputs (every binary, regression and ranking block, the usual class counts)
  // the sums live in locals.
  using SumFn = void (*)(const ContextSet&, const std::int16_t*, const float* const*, double*,
                         double*);
  constexpr SumFn kSums[] = {SumOverContext<0>, SumOverContext<1>, SumOverContext<2>,
                             SumOverContext<3>, SumOverContext<4>, SumOverContext<5>};
  const SumFn sum_over_context = k_out <= 5 ? kSums[k_out] : kSums[0];
  for (std::int64_t first = begin; first < end; first += kRowsAtOnce) {
    // The last group repeats its last row where rows run out; those results are not written.
    const float* weight[kRowsAtOnce];
    for (int r = 0; r < kRowsAtOnce; ++r) {
      const std::int64_t i = std::min(first + r, end - 1);
      const int top =
          SharedLeaves(context, row_leaf, row_stride, i, shared.data() + r * contexts);
      weight[r] = table.data() + static_cast<std::size_t>(top) * levels;
    }
    double sum[kRowsAtOnce] = {};
    std::fill(acc.begin(), acc.end(), 0.0);
    sum_over_context(context, shared.data(), weight, sum, acc.data());
    const int rows = static_cast<int>(std::min<std::int64_t>(kRowsAtOnce, end - first));
    for (int r = 0; r < rows; ++r) {
      const double inv_sum = 1.0 / (sum[r] + 1e-30);
      double* row_out = attended + (first - begin + r) * k_out;
      for (int k = 0; k < k_out; ++k) row_out[k] = inv_sum * acc[r * k_out + k];
    }
  }
}

void BlockTrainer::ApplyCrossSample() {
  const std::int32_t n = num_rows_;
  const int k_out = num_outputs_;
  const int trees = num_tokens_ + 1;  // the token trees and the gate tree
  const std::int64_t contexts = num_context_;
  // The block stores row_tau in single precision, and prediction divides by that.
  const double inv_tau = InverseRowTau(static_cast<float>(config_.row_tau));
  std::vector<double>& y = work_.output;
  // The context rows' outputs, [c][k], as prediction tabulates them, and their leaves, [u][c].
  // Over several workers each holds some context rows and fills in theirs; the sums over the
  // workers then hold every context row's.
  std::vector<double> context_outputs(static_cast<std::size_t>(contexts) * k_out, 0.0);
  std::vector<std::int64_t> context_leaf(static_cast<std::size_t>(trees) * contexts, 0);
  for (std::size_t m = 0; m < context_rows_.size(); ++m) {
    const std::int64_t c = context_first_ + static_cast<std::int64_t>(m);
    const std::size_t row = static_cast<std::size_t>(context_rows_[m]);
    std::copy(y.data() + row * k_out, y.data() + (row + 1) * k_out,
              context_outputs.data() + c * k_out);
    for (int u = 0; u < trees; ++u) {
      context_leaf[u * contexts + c] = work_.leaf[static_cast<std::size_t>(u) * n + row];
    }
  }
  if (collective_ != nullptr) {
    collective_->AllReduceSum(context_outputs.data(), context_outputs.size());
    collective_->AllReduceSum(context_leaf.data(), context_leaf.size());
  }
  // attended_[i][k]: the row's attended context output, as prediction computes it (a row
  // attends to every context row, itself included when it is one).
  ContextSet context;
  context.trees = trees;
  context.contexts = contexts;
  context.outputs = k_out;
  context.inv_tau = inv_tau;
  context.leaf.resize(context_leaf.size());
  std::transform(context_leaf.begin(), context_leaf.end(), context.leaf.begin(),
                 [](std::int64_t leaf) { return static_cast<std::int16_t>(leaf); });
  context.output = std::move(context_outputs);
  attended_.assign(static_cast<std::size_t>(n) * k_out, 0.0);
  ForEachChunk(n, contexts * trees + 1, [&](int, std::int64_t begin, std::int64_t end) {
    AttendToContext(context, work_.leaf.data(), n, begin, end, attended_.data() + begin * k_out);
  });

  // The quadratic model of the loss along delta = attended - y: A gamma + B gamma^2 / 2.
  double a = ChunkedSum(n, k_out, [&](std::int32_t i) {
    double acc = 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      acc += (attended_[e] - y[e]) * std::fma(hess_[e], y[e], grad_[e]);
    }
    return acc;
  });
  double b = ChunkedSum(n, k_out, [&](std::int32_t i) {
    double acc = 0.0;
    for (int k = 0; k < k_out; ++k) {
      const std::size_t e = static_cast<std::size_t>(i) * k_out + k;
      const double delta = attended_[e] - y[e];
      acc += delta * delta * hess_[e];
    }
    return acc;
  });

  if (collective_ != nullptr) {
    double sums[2] = {a, b};
    collective_->AllReduceSum(sums, 2);
    a = sums[0];
    b = sums[1];
  }
  cross_gamma_ = 0.0f;
  Log(LogLevel::DEBUG, "cross-sample: A=%.6g B=%.6g, step %.6g", a, b, b > 1e-30 ? -a / b : 0.0);
  if (b <= 1e-30) return;
  double gamma = -a / b;
  if (!(gamma < 1.0)) {
    gamma = 1.0;
  } else if (!(gamma > 0.0)) {
    return;
  }
  // The outputs move by the step the block stores, in single precision, as prediction applies it.
  cross_gamma_ = static_cast<float>(gamma);
  const double stored = cross_gamma_;
  for (std::size_t e = 0; e < y.size(); ++e) y[e] = CrossSampleMix(y[e], attended_[e], stored);
}

}  // namespace tarnlight
