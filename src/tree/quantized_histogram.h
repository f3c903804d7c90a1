// Quantized gradients and the integer histograms built from them. Each tree's gradients and
// Hessians are scaled to a few signed (gradients) or unsigned (Hessians) integer levels with
// stochastic rounding, and a leaf's histogram holds integer sums: narrower bins than the float
// ones, and sums that do not depend on the order in which rows are added, so neither the thread
// count nor the split of the rows over workers can change them.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tree/histogram.h"

namespace tarnlight {

class Collective;

// One row's quantized pair packed into one integer: g * 2^32 + h with |g| < 2^31 and
// 0 <= h < 2^32. Sums and differences of packed values are the packed sums and differences as
// long as the summed h stays in [0, 2^32) and the summed g in (-2^31, 2^31).
inline std::int64_t PackGH(std::int64_t g, std::int64_t h) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(g) << 32) + h;
}
inline std::int64_t UnpackH(std::int64_t packed) {
  return static_cast<std::int64_t>(static_cast<std::uint32_t>(packed));
}
// Exact: packed - h is a multiple of 2^32.
inline std::int64_t UnpackG(std::int64_t packed) {
  return (packed - UnpackH(packed)) / (std::int64_t{1} << 32);
}

// The quantized statistics of one tree: per row the packed pair, and the scales that turn
// integer sums back into gradient and Hessian sums (gradient ~ g * g_scale).
struct QuantizedGradients {
  std::vector<std::int64_t> packed;
  double g_scale = 1.0;
  double h_scale = 1.0;
  std::int64_t max_g = 0;  // |g| <= max_g
  std::int64_t max_h = 0;  // 0 <= h <= max_h
  // Rows over every worker; with max_g and max_h it bounds every leaf's integer sums.
  std::int64_t total_rows = 0;

  // Whether a leaf's sums fit the packed pair (PackedBin); otherwise histograms use WideBin.
  bool FitsPackedBins() const;
};

// Scales gradients[0..n) and hessians[0..n) to integers in [-(2^(bits-1) - 1), 2^(bits-1) - 1]
// and [0, 2^bits - 1]: the scales map the largest |gradient| and the largest Hessian over
// every worker's rows to the top level, and each value rounds down or up at random with the
// probability that keeps its expectation. The draw of a row depends only on `key` and the row's
// index among all workers' rows (first_row + i), never on threads or on which worker holds it.
// A row whose Hessian is the largest takes the top level exactly, so constant Hessians carry no
// rounding noise. With a collective the maxima and row counts are agreed over the workers (a
// collective call). bits lies in [2, 16].
void QuantizeGradients(const double* gradients, const double* hessians, std::int32_t n, int bits,
                       std::uint64_t key, std::int64_t first_row, Collective* collective,
                       QuantizedGradients* out);

// Fixed-point sums: values rounded to multiples of 2^-e and added as integers, so that a sum
// over rows does not depend on the order of the rows or on how they are split over workers.
// FixedPointExponent picks e for `rows` values of magnitude at most `top` (over every worker):
// the largest e whose sum stays below 2^62, which resolves each value to about
// top * rows * 2^-62 (1M rows: 2^-42 of the largest value).
int FixedPointExponent(double top, std::int64_t rows);
// value * 2^e rounded to the nearest integer (halves away from zero); scale is 2^e.
inline std::int64_t ToFixedPoint(double value, double scale) {
  const double x = value * scale;
  return static_cast<std::int64_t>(x + (x >= 0.0 ? 0.5 : -0.5));
}
inline double FromFixedPoint(std::int64_t sum, int exponent) {
  return std::ldexp(static_cast<double>(sum), -exponent);
}
// The largest |values[i * stride]| for i in [0, n), agreed over the workers with a collective
// (a collective call).
double LargestMagnitude(const double* values, std::int64_t n, std::int64_t stride,
                        Collective* collective);

// Histogram bins of quantized rows: the packed pair and a row count (16 bytes), or, for leaves
// whose sums could leave the packed ranges, the two sums apart (24 bytes). All fields are
// integers, so a histogram travels through a reduction as int64 values.
struct PackedBin {
  std::int64_t gh = 0;
  std::int64_t count = 0;
  std::int64_t G() const { return UnpackG(gh); }
  std::int64_t H() const { return UnpackH(gh); }
};

struct WideBin {
  std::int64_t g = 0;
  std::int64_t h = 0;
  std::int64_t count = 0;
  std::int64_t G() const { return g; }
  std::int64_t H() const { return h; }
};

// As AccumulateSlices for quantized rows: packed[r] belongs to rows[r] (rows == nullptr: the
// rows 0..num_rows-1), and the entry of each row's bin gains the row's pair and one count.
template <typename Bin>
void AccumulateQuantizedSlices(const std::uint8_t* const* bins, int count,
                               const std::int32_t* rows, std::int32_t num_rows,
                               const std::int64_t* packed, Bin* const* slices);

// parent[b] -= child[b] for every bin.
template <typename Bin>
void SubtractQuantizedSlice(const Bin* child, int num_bins, Bin* parent);

// As SweepSlice on a quantized slice of a leaf with integer totals (sum_g, sum_h): the running
// sums over bins 1..t stay integers, so each side's sums are exact and only they are scaled
// (gradient sum = G * g_scale, Hessian sum = H * h_scale) for the limits and the gain. The
// missing bin joins the side whose non-missing integer Hessian sum is smaller (the left on a
// tie); the lowest threshold wins ties.
template <typename Bin>
SliceSplit SweepQuantizedSlice(const Bin* slice, int num_bins, std::int64_t sum_g,
                               std::int64_t sum_h, std::int64_t count, double g_scale,
                               double h_scale, double parent_score, const SplitRules& rules);

// The float form of a slice for the threshold sweeps: sums times the scales, exact counts.
template <typename Bin>
void ScaleQuantizedSlice(const Bin* slice, int num_bins, double g_scale, double h_scale,
                         HistEntry* out);

}  // namespace tarnlight
