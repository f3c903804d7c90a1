// Histogram accumulation, subtraction and threshold sweeps. The multi-output kernels are
// templated on the output count (1 to 8 unrolled, any other count through the generic form) so
// the choice is made once per slice rather than inside the row loop.
#include "tree/histogram.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace tarnlight {

void MultiOutputHistogram::AssignZero(std::int64_t num_entries, int num_outputs) {
  // The product is formed in 64 bits before the cast, so a large histogram does not overflow an
  // int. Counts are kept once per entry, not per output, because a row adds to all outputs of its
  // bin together.
  sum_gradients.assign(static_cast<std::size_t>(num_entries * num_outputs), 0.0);
  sum_hessians.assign(static_cast<std::size_t>(num_entries * num_outputs), 0.0);
  counts.assign(static_cast<std::size_t>(num_entries), 0);
}

void MultiOutputHistogram::Release() {
  // Swapping with an empty temporary hands the buffer to the temporary, which frees it at once;
  // clear() would keep the capacity allocated.
  std::vector<double>().swap(sum_gradients);
  std::vector<double>().swap(sum_hessians);
  std::vector<std::int64_t>().swap(counts);
}

double LeafScoreMO(const double* g, const double* h, int num_outputs, double l1, double l2) {
  double total = 0.0;
  // Each output is regularised on its own and the scores are then added, the same way the sweeps
  // score a child, so parent and child scores are comparable.
  for (int k = 0; k < num_outputs; ++k) total += LeafScore(g[k], h[k], l1, l2);
  return total;
}

namespace {

// One row's updates of K slices. The bins are read before any entry is written: the entries
// could alias the byte columns as far as the compiler knows, and reading first keeps the K
// loads together.
template <int K>
inline void AddRowToSlices(const std::uint8_t* const* bins, std::int64_t row, double g, double h,
                           HistEntry* const* slices) {
  HistEntry* entries[K];
  for (int k = 0; k < K; ++k) entries[k] = slices[k] + bins[k][row];
  for (int k = 0; k < K; ++k) {
    entries[k]->sum_gradients += g;
    entries[k]->sum_hessians += h;
    ++entries[k]->count;
  }
}

// The kernel behind AccumulateSlices for K features in one pass over the rows. Gradients and
// Hessians are indexed by position in the row list, not by row id: with rows = {7, 12},
// gradients[1] belongs to row 12.
template <int K>
void AccumulateSlicesImpl(const std::uint8_t* const* bins, const std::int32_t* rows,
                          std::int32_t num_rows, const double* gradients, const double* hessians,
                          HistEntry* const* slices) {
  // Local copies of the pointers spare the row loop from going back to the caller's arrays.
  const std::uint8_t* columns[K];
  HistEntry* out[K];
  for (int k = 0; k < K; ++k) {
    columns[k] = bins[k];
    out[k] = slices[k];
  }
  // A null row list stands for rows 0 to num_rows - 1 in order, where position and row id are the
  // same. The access is then sequential, and no explicit prefetch is issued.
  if (rows == nullptr) {
    for (std::int32_t r = 0; r < num_rows; ++r) {
      AddRowToSlices<K>(columns, r, gradients[r], hessians[r], out);
    }
    return;
  }
  std::int32_t r = 0;
  // Listed rows may be scattered, so the bin bytes of a row further down the list are fetched
  // ahead. The loop stops kBinPrefetchRows early to keep the look-ahead index inside rows; for a
  // short list the bound is zero or negative and the loop does not run.
  for (; r < num_rows - kBinPrefetchRows; ++r) {
    const std::int64_t next = rows[r + kBinPrefetchRows];
    for (int k = 0; k < K; ++k) __builtin_prefetch(columns[k] + next);
    AddRowToSlices<K>(columns, rows[r], gradients[r], hessians[r], out);
  }
  // The last rows, which have nothing left to look ahead to, continue from the same r.
  for (; r < num_rows; ++r) {
    AddRowToSlices<K>(columns, rows[r], gradients[r], hessians[r], out);
  }
}

}  // namespace

void AccumulateSlices(const std::uint8_t* const* bins, int count, const std::int32_t* rows,
                      std::int32_t num_rows, const double* gradients, const double* hessians,
                      HistEntry* const* slices) {
  switch (count) {
    case 1: return AccumulateSlicesImpl<1>(bins, rows, num_rows, gradients, hessians, slices);
    case 2: return AccumulateSlicesImpl<2>(bins, rows, num_rows, gradients, hessians, slices);
    case 3: return AccumulateSlicesImpl<3>(bins, rows, num_rows, gradients, hessians, slices);
    case kMaxSlicesPerPass:
      return AccumulateSlicesImpl<kMaxSlicesPerPass>(bins, rows, num_rows, gradients, hessians,
                                                     slices);
    // Larger counts are cut into passes of kMaxSlicesPerPass features and a shorter last pass,
    // each of which reads all rows again. A count of 0 also arrives here and does nothing.
    default:
      for (int k = 0; k < count; k += kMaxSlicesPerPass) {
        AccumulateSlices(bins + k, std::min(kMaxSlicesPerPass, count - k), rows, num_rows,
                         gradients, hessians, slices + k);
      }
  }
}

// Turns the parent's slice into that of the other child in place, so the parent's values are lost.
// This needs the child's rows to be a subset of the parent's. Counts come out exact, while the
// double sums may keep small rounding residues.
void SubtractSlice(const HistEntry* child, int num_bins, HistEntry* parent) {
  for (int b = 0; b < num_bins; ++b) {
    parent[b].sum_gradients -= child[b].sum_gradients;
    parent[b].sum_hessians -= child[b].sum_hessians;
    parent[b].count -= child[b].count;
  }
}

SliceSplit SweepSlice(const HistEntry* slice, int num_bins, double sum_g, double sum_h,
                      std::int64_t count, double parent_score, const SplitRules& rules) {
  SliceSplit best;
  // Bin 0 holds the missing values, so two bins or fewer leave at most one bin of real values and
  // nothing to separate.
  if (num_bins <= 2) return best;
  const HistEntry& missing = slice[0];
  // Running sums over bins 1..t; the missing bin is kept apart and joins one side below.
  double g_left = 0.0;
  double h_left = 0.0;
  std::int64_t c_left = 0;
  // Threshold t sends bins 1 to t left. The last bin always stays right, so with num_bins = 5 the
  // candidates are t = 1, 2 and 3.
  for (int t = 1; t <= num_bins - 2; ++t) {
    g_left += slice[t].sum_gradients;
    h_left += slice[t].sum_hessians;
    c_left += slice[t].count;
    // The left side must reach the Hessian limit without help from the missing bin. This is a
    // continue and not a break because the sum can still grow at later thresholds.
    if (h_left < rules.min_hess) continue;
    const double g_right = sum_g - g_left - missing.sum_gradients;
    const double h_right = sum_h - h_left - missing.sum_hessians;
    // Missing rows join the side with the smaller Hessian, and the left on a tie. With sum_h = 10,
    // a missing Hessian of 2 and h_left = 3, h_right is 5, so they go left and both sides end at
    // 5.
    const bool missing_left = h_right >= h_left;
    double lg, lh, rg, rh;
    if (missing_left) {
      const std::int64_t n_left = c_left + missing.count;
      // Row counts are checked with the missing rows already on their side; count includes them,
      // so count - n_left is the true size of the right child.
      if (n_left < rules.min_data_in_leaf || count - n_left < rules.min_data_in_leaf) continue;
      lg = g_left + missing.sum_gradients;
      lh = h_left + missing.sum_hessians;
      rg = g_right;
      rh = h_right;
      if (lh < rules.min_hess || rh < rules.min_hess) continue;
    } else {
      // Here count - c_left already contains the missing rows, since only the left rows are taken
      // off.
      if (c_left < rules.min_data_in_leaf || count - c_left < rules.min_data_in_leaf) continue;
      lg = g_left;
      lh = h_left;
      rg = g_right + missing.sum_gradients;
      rh = h_right + missing.sum_hessians;
      // Only the right side is tested, because the left side is h_left unchanged and passed the
      // limit above.
      if (rh < rules.min_hess) continue;
    }
    // The side chosen for the missing bin is passed along with the threshold, because the gain
    // holds only for that combination.
    OfferThreshold(SplitGain(lg, lh, rg, rh, parent_score, rules), t, missing_left, &best);
  }
  return best;
}

namespace {

// Per-output running sums of a sweep: on the stack for a fixed output count, in a per-thread
// buffer (grown once, reused by every later sweep on that thread) for the generic count.
template <int kOutputs>
struct RunningSums {
  // The first D values are the gradient sums and the next D the Hessian sums. They are not
  // initialised, so the sweep clears them before use.
  std::array<double, 2 * kOutputs> storage;
  double* Get(int) { return storage.data(); }
};

template <>
struct RunningSums<0> {
  double* Get(int num_outputs) {
    // All generic sweeps on a thread share this buffer, so it may still hold sums from an earlier
    // sweep, and a second sweep must not start on the thread while the first is using the pointer.
    thread_local std::vector<double> buffer;
    const std::size_t needed = 2 * static_cast<std::size_t>(num_outputs);
    if (buffer.size() < needed) buffer.resize(needed);
    return buffer.data();
  }
};

// Calls fn with std::integral_constant<int, D> for D = 1..kMaxFixedOutputs (a class count
// up to 8 gets loops of fixed length) and with the constant 0, the generic form, for any other D.
constexpr int kMaxFixedOutputs = 8;

// The constant is passed as a type, which lets fn use it as a template argument. The return type
// is deduced, so fn must return the same type for every constant.
template <typename Fn>
auto DispatchOutputs(int num_outputs, Fn&& fn) {
  switch (num_outputs) {
    case 1: return fn(std::integral_constant<int, 1>());
    case 2: return fn(std::integral_constant<int, 2>());
    case 3: return fn(std::integral_constant<int, 3>());
    case 4: return fn(std::integral_constant<int, 4>());
    case 5: return fn(std::integral_constant<int, 5>());
    case 6: return fn(std::integral_constant<int, 6>());
    case 7: return fn(std::integral_constant<int, 7>());
    case kMaxFixedOutputs: return fn(std::integral_constant<int, kMaxFixedOutputs>());
    default: return fn(std::integral_constant<int, 0>());
  }
}

// kOutputs > 0 fixes D at compile time; 0 reads it from num_outputs.
template <int kOutputs>
void AccumulateSliceMOImpl(const std::uint8_t* bins, const std::int32_t* rows,
                           std::int32_t num_rows, int num_outputs, const double* gradients,
                           const double* hessians, double* slice_g, double* slice_h,
                           std::int64_t* slice_count) {
  // For a fixed kOutputs this is a compile-time constant, which lets the compiler unroll the inner
  // loops.
  const int d = kOutputs > 0 ? kOutputs : num_outputs;
  for (std::int32_t r = 0; r < num_rows; ++r) {
    // The bin is looked up by row id, while the gradients below are read by list position r, with
    // D values per row.
    const int b = bins[rows[r]];
    ++slice_count[b];
    // The offset is computed in 64 bits: 300 million rows with 8 outputs give 2.4 billion values,
    // more than a 32-bit int can hold.
    const double* g = gradients + static_cast<std::int64_t>(r) * d;
    const double* h = hessians + static_cast<std::int64_t>(r) * d;
    double* sg = slice_g + static_cast<std::int64_t>(b) * d;
    double* sh = slice_h + static_cast<std::int64_t>(b) * d;
    for (int k = 0; k < d; ++k) {
      sg[k] += g[k];
      sh[k] += h[k];
    }
  }
}

// One row's D = kOutputs values, held in registers while several slices take them: dst[d] +=
// values[d] for d < D. Each lane is one double addition, so the vector form gives the same bits
// as the scalar loop; it takes a quarter of the instructions for whole groups of four outputs.
template <int kOutputs>
struct RowValues {
#if defined(__AVX2__)
  // Groups of four, then a pair, then a single value.
  static constexpr int kQuads = kOutputs / 4;
  // For D = 7 there is one group of four, a pair at index 4 and a single at index 6. For D = 5
  // there is no pair, and the single is at index 4. Every output is covered exactly once.
  static constexpr bool kPair = kOutputs % 4 >= 2;
  static constexpr bool kSingle = kOutputs % 2 == 1;
  static constexpr int kPairAt = 4 * kQuads;
  static constexpr int kSingleAt = kOutputs - 1;
  // For D below 4 there are no groups, and the array keeps one unused element because a
  // zero-length array is not standard C++.
  __m256d quad[kQuads > 0 ? kQuads : 1];
  __m128d pair;
  double single;

  // Unaligned loads are used because a row's values start at any multiple of D doubles.
  void Load(const double* values) {
    for (int q = 0; q < kQuads; ++q) quad[q] = _mm256_loadu_pd(values + 4 * q);
    if (kPair) pair = _mm_loadu_pd(values + kPairAt);
    if (kSingle) single = values[kSingleAt];
  }
  void AddTo(double* dst) const {
    for (int q = 0; q < kQuads; ++q) {
      _mm256_storeu_pd(dst + 4 * q, _mm256_add_pd(_mm256_loadu_pd(dst + 4 * q), quad[q]));
    }
    if (kPair) _mm_storeu_pd(dst + kPairAt, _mm_add_pd(_mm_loadu_pd(dst + kPairAt), pair));
    if (kSingle) dst[kSingleAt] += single;
  }
#else
  double value[kOutputs];

  void Load(const double* values) {
    for (int d = 0; d < kOutputs; ++d) value[d] = values[d];
  }
  void AddTo(double* dst) const {
    for (int d = 0; d < kOutputs; ++d) dst[d] += value[d];
  }
#endif
};

// K features of D = kOutputs > 0 outputs in one pass; the row's D gradients and Hessians are
// held in registers while the K slices take them.
template <int kOutputs, int K>
void AccumulateSlicesMOImpl(const std::uint8_t* const* bins, const std::int32_t* rows,
                            std::int32_t num_rows, const double* gradients,
                            const double* hessians, double* const* slice_g,
                            double* const* slice_h, std::int64_t* const* slice_count) {
  // Only the one-feature kernel has a generic form, so the constant 0 must be filtered out before
  // this template is instantiated; AccumulateSlicesMO does that.
  static_assert(kOutputs > 0, "the output count is fixed at compile time");
  const std::uint8_t* columns[K];
  double* out_g[K];
  double* out_h[K];
  std::int64_t* out_c[K];
  for (int k = 0; k < K; ++k) {
    columns[k] = bins[k];
    out_g[k] = slice_g[k];
    out_h[k] = slice_h[k];
    out_c[k] = slice_count[k];
  }
  for (std::int32_t r = 0; r < num_rows; ++r) {
    const std::int32_t row = rows[r];
    int b[K];
    // All K bins are read before any sum is written, as in AddRowToSlices.
    for (int k = 0; k < K; ++k) b[k] = columns[k][row];
    RowValues<kOutputs> g;
    RowValues<kOutputs> h;
    // The row's values are loaded once and added to all K slices, which is the saving over running
    // the one-feature kernel K times.
    g.Load(gradients + static_cast<std::int64_t>(r) * kOutputs);
    h.Load(hessians + static_cast<std::int64_t>(r) * kOutputs);
    for (int k = 0; k < K; ++k) {
      ++out_c[k][b[k]];
      g.AddTo(out_g[k] + static_cast<std::int64_t>(b[k]) * kOutputs);
      h.AddTo(out_h[k] + static_cast<std::int64_t>(b[k]) * kOutputs);
    }
  }
}

// Second half of the dispatch: the output count is already fixed and the feature count becomes a
// constant here.
template <int kOutputs>
void AccumulateSlicesMOFixed(const std::uint8_t* const* bins, int count,
                             const std::int32_t* rows, std::int32_t num_rows,
                             const double* gradients, const double* hessians,
                             double* const* slice_g, double* const* slice_h,
                             std::int64_t* const* slice_count) {
  switch (count) {
    case 1:
      return AccumulateSlicesMOImpl<kOutputs, 1>(bins, rows, num_rows, gradients, hessians,
                                                 slice_g, slice_h, slice_count);
    case 2:
      return AccumulateSlicesMOImpl<kOutputs, 2>(bins, rows, num_rows, gradients, hessians,
                                                 slice_g, slice_h, slice_count);
    case 3:
      return AccumulateSlicesMOImpl<kOutputs, 3>(bins, rows, num_rows, gradients, hessians,
                                                 slice_g, slice_h, slice_count);
    // Unlike AccumulateSlices, this does not split larger counts. Whatever reaches this case is
    // handled as exactly kMaxSlicesPerPass features, so count must be 1, 2, 3 or
    // kMaxSlicesPerPass, and each pointer array must have that many entries.
    default:
      return AccumulateSlicesMOImpl<kOutputs, kMaxSlicesPerPass>(
          bins, rows, num_rows, gradients, hessians, slice_g, slice_h, slice_count);
  }
}

// The multi-output form of SweepSlice, with the same thresholds and the same rule for the missing
// bin. Hessian limits apply to totals over the outputs and the gain adds up the leaf scores of all
// outputs. SweepSliceMOLanes repeats this arithmetic step for step, so a change to one must be
// made in the other.
template <int kOutputs>
SliceSplit SweepSliceMOImpl(const double* slice_g, const double* slice_h,
                            const std::int64_t* slice_count, int num_bins, int num_outputs,
                            const double* sum_g, const double* sum_h, std::int64_t count,
                            double parent_score, const SplitRules& rules) {
  SliceSplit best;
  if (num_bins <= 2) return best;
  const int d = kOutputs > 0 ? kOutputs : num_outputs;
  const double l1 = rules.lambda_l1;
  const double l2 = rules.lambda_l2;
  // Must stay in scope for the whole sweep, since for a fixed count g_left and h_left point into
  // it.
  RunningSums<kOutputs> running;
  double* g_left = running.Get(d);
  double* h_left = g_left + d;
  // Clearing is required: the stack storage is uninitialised and the per-thread buffer may hold
  // the previous sweep's sums.
  for (int k = 0; k < d; ++k) g_left[k] = h_left[k] = 0.0;
  // Bin 0 comes first in the slice, so the slice pointers themselves address the missing bin's D
  // values.
  const double* g_miss = slice_g;
  const double* h_miss = slice_h;
  const std::int64_t c_miss = slice_count[0];
  std::int64_t c_left = 0;
  for (int t = 1; t <= num_bins - 2; ++t) {
    const double* gt = slice_g + static_cast<std::int64_t>(t) * d;
    const double* ht = slice_h + static_cast<std::int64_t>(t) * d;
    for (int k = 0; k < d; ++k) {
      g_left[k] += gt[k];
      h_left[k] += ht[k];
    }
    c_left += slice_count[t];
    // Hessian totals over outputs, the missing bin excluded.
    double h_left_total = 0.0;
    double h_right_total = 0.0;
    for (int k = 0; k < d; ++k) {
      h_left_total += h_left[k];
      h_right_total += sum_h[k] - h_left[k] - h_miss[k];
    }
    if (h_left_total < rules.min_hess) continue;
    // The side is chosen once for all outputs, from the totals, because a missing row cannot go
    // left for one output and right for another.
    const bool missing_left = h_left_total <= h_right_total;
    double score_left = 0.0;
    double score_right = 0.0;
    if (missing_left) {
      const std::int64_t n_left = c_left + c_miss;
      if (n_left < rules.min_data_in_leaf || count - n_left < rules.min_data_in_leaf) continue;
      // Summed again output by output instead of adding a missing total to h_left_total, which
      // could round differently from the vector form.
      double lh_total = 0.0;
      for (int k = 0; k < d; ++k) lh_total += h_left[k] + h_miss[k];
      if (lh_total < rules.min_hess || h_right_total < rules.min_hess) continue;
      for (int k = 0; k < d; ++k) {
        score_left += LeafScore(g_left[k] + g_miss[k], h_left[k] + h_miss[k], l1, l2);
        score_right +=
            LeafScore(sum_g[k] - g_left[k] - g_miss[k], sum_h[k] - h_left[k] - h_miss[k], l1, l2);
      }
    } else {
      if (c_left < rules.min_data_in_leaf || count - c_left < rules.min_data_in_leaf) continue;
      double rh_total = 0.0;
      // Taking the missing Hessian off and adding it back looks redundant, but the rounding can
      // differ from sum_h - h_left. SweepSlice and the vector form use the same order, and
      // simplifying it here would break the bitwise match with the latter.
      for (int k = 0; k < d; ++k) rh_total += (sum_h[k] - h_left[k] - h_miss[k]) + h_miss[k];
      if (rh_total < rules.min_hess) continue;
      for (int k = 0; k < d; ++k) {
        score_left += LeafScore(g_left[k], h_left[k], l1, l2);
        // The same subtract-then-add order as for the Hessian total, so the limit is tested and
        // the score computed on identical values.
        score_right += LeafScore((sum_g[k] - g_left[k] - g_miss[k]) + g_miss[k],
                                 (sum_h[k] - h_left[k] - h_miss[k]) + h_miss[k], l1, l2);
      }
    }
    // The fused form rounds once, after the penalty is subtracted; the vector form uses the same
    // call, which keeps the gains identical.
    const double gain =
        std::fma(0.5, score_left + score_right - parent_score, -rules.min_gain_to_split);
    OfferThreshold(gain, t, missing_left, &best);
  }
  return best;
}

#if defined(__AVX2__)
// SweepSliceMOImpl for a fixed D >= 2 with the per-output work in 4-lane vectors: running sums,
// side sums and leaf scores are the same double operations on the same values, lane by lane
// (LeafScore with selects for its branches), and every total over the outputs is still added
// in output order from a scalar 0.0, so the result is SweepSliceMOImpl's, bit for bit. Lanes
// past D are loaded as zeros and never summed.
template <int kOutputs>
SliceSplit SweepSliceMOLanes(const double* slice_g, const double* slice_h,
                             const std::int64_t* slice_count, int num_bins, const double* sum_g,
                             const double* sum_h, std::int64_t count, double parent_score,
                             const SplitRules& rules) {
  // Rounds up to whole vectors: D = 5 takes two, the second with one used lane.
  constexpr int kVectors = (kOutputs + 3) / 4;
  SliceSplit best;
  if (num_bins <= 2) return best;
  __m256i mask[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    const int left = kOutputs - 4 * v;
    // The intrinsic takes the highest lane first. For D = 6 the second vector has left = 2, so
    // lanes 0 and 1 are on and lanes 2 and 3 off. Lane 0 is always on because each vector holds at
    // least one output.
    mask[v] = _mm256_set_epi64x(left > 3 ? -1 : 0, left > 2 ? -1 : 0, left > 1 ? -1 : 0, -1);
  }
  // The masked load does not touch the lanes that are off. A plain load would read the next bin's
  // values in the middle of a slice and run past the end of the arrays at the last bin or in sum_g
  // and sum_h.
  const auto load = [&](const double* p, int v) { return _mm256_maskload_pd(p + 4 * v, mask[v]); };
  const __m256d l1 = _mm256_set1_pd(rules.lambda_l1);
  const __m256d minus_l1 = _mm256_set1_pd(-rules.lambda_l1);
  const __m256d l2 = _mm256_set1_pd(rules.lambda_l2);
  const __m256d zero = _mm256_setzero_pd();
  // Without an L1 penalty the gradient is used as it is and the selects are skipped.
  const bool shrink = rules.lambda_l1 > 0.0;
  // LeafScore lane by lane: S(g)^2 / (h + l2), 0 where h + l2 is not positive.
  const auto score = [&](__m256d g, __m256d h) {
    const __m256d denominator = _mm256_add_pd(h, l2);
    __m256d s = g;
    if (shrink) {
      // Gives g + l1 where g is below -l1 and zero elsewhere; the blend below then puts in g - l1
      // where g is above l1. With l1 = 1, gradients of 3, -3 and 0.5 become 2, -2 and 0.
      const __m256d up = _mm256_and_pd(_mm256_cmp_pd(g, minus_l1, _CMP_LT_OQ),
                                       _mm256_add_pd(g, l1));
      s = _mm256_blendv_pd(up, _mm256_sub_pd(g, l1), _mm256_cmp_pd(g, l1, _CMP_GT_OQ));
    }
    const __m256d value = _mm256_div_pd(_mm256_mul_pd(s, s), denominator);
    // The division runs in every lane, also where the denominator is zero or negative. The
    // comparison mask then clears those lanes to 0, so no infinity or NaN from them reaches the
    // total.
    return _mm256_and_pd(_mm256_cmp_pd(denominator, zero, _CMP_GT_OQ), value);
  };
  // Sum of the first D lanes of x[], in output order, from 0.0.
  const auto total = [&](const __m256d* x) {
    // The aligned store below needs 32-byte alignment.
    alignas(32) double lanes[4 * kVectors];
    for (int v = 0; v < kVectors; ++v) _mm256_store_pd(lanes + 4 * v, x[v]);
    double t = 0.0;
    // Floating-point addition depends on its order, so a horizontal vector add could change the
    // last bits and with them the choice between near-equal splits.
    for (int k = 0; k < kOutputs; ++k) t += lanes[k];
    return t;
  };
  __m256d all_g[kVectors], all_h[kVectors], miss_g[kVectors], miss_h[kVectors];
  __m256d g_left[kVectors], h_left[kVectors];
  for (int v = 0; v < kVectors; ++v) {
    // The node sums and the missing bin do not change during the sweep, so they are loaded once,
    // before the loop over thresholds.
    all_g[v] = load(sum_g, v);
    all_h[v] = load(sum_h, v);
    miss_g[v] = load(slice_g, v);
    miss_h[v] = load(slice_h, v);
    g_left[v] = h_left[v] = zero;
  }
  const std::int64_t c_miss = slice_count[0];
  std::int64_t c_left = 0;
  for (int t = 1; t <= num_bins - 2; ++t) {
    const double* gt = slice_g + static_cast<std::int64_t>(t) * kOutputs;
    const double* ht = slice_h + static_cast<std::int64_t>(t) * kOutputs;
    __m256d h_right[kVectors];
    for (int v = 0; v < kVectors; ++v) {
      g_left[v] = _mm256_add_pd(g_left[v], load(gt, v));
      h_left[v] = _mm256_add_pd(h_left[v], load(ht, v));
      // Subtracts the left side first and the missing bin second, the order used in
      // SweepSliceMOImpl.
      h_right[v] = _mm256_sub_pd(_mm256_sub_pd(all_h[v], h_left[v]), miss_h[v]);
    }
    c_left += slice_count[t];
    const double h_left_total = total(h_left);
    // Kept for two uses: choosing the side of the missing bin, and the Hessian limit of the right
    // child when the missing bin goes left.
    const double h_right_total = total(h_right);
    if (h_left_total < rules.min_hess) continue;
    const bool missing_left = h_left_total <= h_right_total;
    __m256d lg[kVectors], lh[kVectors], rg[kVectors], rh[kVectors];
    if (missing_left) {
      const std::int64_t n_left = c_left + c_miss;
      if (n_left < rules.min_data_in_leaf || count - n_left < rules.min_data_in_leaf) continue;
      // The row counts are tested first, so a threshold that fails them skips this vector work.
      for (int v = 0; v < kVectors; ++v) {
        lg[v] = _mm256_add_pd(g_left[v], miss_g[v]);
        lh[v] = _mm256_add_pd(h_left[v], miss_h[v]);
        rg[v] = _mm256_sub_pd(_mm256_sub_pd(all_g[v], g_left[v]), miss_g[v]);
        // h_right already leaves out the missing bin, so it is the right child's Hessian as it
        // stands.
        rh[v] = h_right[v];
      }
      if (total(lh) < rules.min_hess || h_right_total < rules.min_hess) continue;
    } else {
      if (c_left < rules.min_data_in_leaf || count - c_left < rules.min_data_in_leaf) continue;
      for (int v = 0; v < kVectors; ++v) {
        lg[v] = g_left[v];
        lh[v] = h_left[v];
        // Subtract, subtract, then add back, as in the scalar form; shortening it to all_g -
        // g_left could change the last bits.
        rg[v] = _mm256_add_pd(_mm256_sub_pd(_mm256_sub_pd(all_g[v], g_left[v]), miss_g[v]),
                              miss_g[v]);
        rh[v] = _mm256_add_pd(h_right[v], miss_h[v]);
      }
      if (total(rh) < rules.min_hess) continue;
    }
    __m256d score_left[kVectors], score_right[kVectors];
    for (int v = 0; v < kVectors; ++v) {
      score_left[v] = score(lg[v], lh[v]);
      score_right[v] = score(rg[v], rh[v]);
    }
    // The two sides are totalled separately and then added, because the scalar form also keeps one
    // running score per side.
    const double gain = std::fma(0.5, total(score_left) + total(score_right) - parent_score,
                                 -rules.min_gain_to_split);
    OfferThreshold(gain, t, missing_left, &best);
  }
  return best;
}
#endif

}  // namespace

void AccumulateSliceMO(const std::uint8_t* bins, const std::int32_t* rows, std::int32_t num_rows,
                       int num_outputs, const double* gradients, const double* hessians,
                       double* slice_g, double* slice_h, std::int64_t* slice_count) {
  // The lambda's parameter carries the output count in its type, and decltype recovers it as a
  // template argument. The choice is thus made once per call and not once per row.
  DispatchOutputs(num_outputs, [&](auto outputs) {
    AccumulateSliceMOImpl<decltype(outputs)::value>(bins, rows, num_rows, num_outputs, gradients,
                                                    hessians, slice_g, slice_h, slice_count);
  });
}

void AccumulateSlicesMO(const std::uint8_t* const* bins, int count, const std::int32_t* rows,
                        std::int32_t num_rows, int num_outputs, const double* gradients,
                        const double* hessians, double* const* slice_g, double* const* slice_h,
                        std::int64_t* const* slice_count) {
  DispatchOutputs(num_outputs, [&](auto outputs) {
    constexpr int kOutputs = decltype(outputs)::value;
    // The branch must be resolved at compile time: with an ordinary if, the fixed kernels would
    // also be instantiated for 0 outputs and fail their static_assert.
    if constexpr (kOutputs == 0) {
      // Any other output count: one feature at a time.
      for (int k = 0; k < count; ++k) {
        // Each feature is a separate pass over the rows, so this path accepts any count, whereas
        // the fixed path below takes at most kMaxSlicesPerPass features.
        AccumulateSliceMOImpl<0>(bins[k], rows, num_rows, num_outputs, gradients, hessians,
                                 slice_g[k], slice_h[k], slice_count[k]);
      }
    } else {
      AccumulateSlicesMOFixed<kOutputs>(bins, count, rows, num_rows, gradients, hessians,
                                        slice_g, slice_h, slice_count);
    }
  });
}

void SubtractSliceMO(const double* child_g, const double* child_h, const std::int64_t* child_count,
                     int num_bins, int num_outputs, double* parent_g, double* parent_h,
                     std::int64_t* parent_count) {
  // Bins and outputs are stored contiguously, so the two sums can be subtracted as one flat run of
  // num_bins * num_outputs values.
  const std::int64_t values = static_cast<std::int64_t>(num_bins) * num_outputs;
  for (std::int64_t v = 0; v < values; ++v) {
    parent_g[v] -= child_g[v];
    parent_h[v] -= child_h[v];
  }
  // There is one count per bin whatever the number of outputs, hence a loop of its own.
  for (int b = 0; b < num_bins; ++b) parent_count[b] -= child_count[b];
}

SliceSplit SweepSliceMO(const double* slice_g, const double* slice_h,
                        const std::int64_t* slice_count, int num_bins, int num_outputs,
                        const double* sum_g, const double* sum_h, std::int64_t count,
                        double parent_score, const SplitRules& rules) {
  return DispatchOutputs(num_outputs, [&](auto outputs) {
    constexpr int kOutputs = decltype(outputs)::value;
#if defined(__AVX2__)
    // The vector form needs a fixed count of at least 2. A single output, the generic count and
    // builds without AVX2 use the scalar form, which returns the same result, so the chosen split
    // does not depend on the path taken.
    if constexpr (kOutputs >= 2) {
      return SweepSliceMOLanes<kOutputs>(slice_g, slice_h, slice_count, num_bins, sum_g, sum_h,
                                         count, parent_score, rules);
    }
#endif
    return SweepSliceMOImpl<kOutputs>(slice_g, slice_h, slice_count, num_bins, num_outputs,
                                      sum_g, sum_h, count, parent_score, rules);
  });
}

}  // namespace tarnlight
