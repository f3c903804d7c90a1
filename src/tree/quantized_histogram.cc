// Gradient quantization with counter-based stochastic rounding, and the integer histogram
// kernels (accumulate, subtract, scale back) for the packed and the wide bin.
#include "tree/quantized_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/parallel.h"
#include "core/random.h"
#include "dist/collective.h"

namespace tarnlight {

bool QuantizedGradients::FitsPackedBins() const {
  // A leaf holds at most every row; its sums stay inside the packed ranges when even that many
  // rows at the top level do. (Rows below 2^31 and levels below 2^16: no product overflows.)
  return total_rows * max_h < (std::int64_t{1} << 32) &&
         total_rows * max_g < (std::int64_t{1} << 31);
}

namespace {

// Largest double of non-negative values agreed over the workers. The bit patterns of
// non-negative doubles order as the values do, so the maximum of the patterns is exact.
double AgreedMax(double local, Collective* collective) {
  if (collective == nullptr) return local;
  std::int64_t bits = 0;
  std::memcpy(&bits, &local, sizeof bits);
  collective->AllReduceMax(&bits, 1);
  double agreed = 0.0;
  std::memcpy(&agreed, &bits, sizeof agreed);
  return agreed;
}

}  // namespace

int FixedPointExponent(double top, std::int64_t rows) {
  if (!(top > 0.0) || rows <= 0) return 0;
  int exponent = 0;
  std::frexp(top * static_cast<double>(rows), &exponent);  // top * rows < 2^exponent
  // One bit of margin for the rounding of the product and of each value.
  return 61 - exponent;
}

double LargestMagnitude(const double* values, std::int64_t n, std::int64_t stride,
                        Collective* collective) {
  double chunk_top[kNumChunks];
  ForEachChunk(n, 1, [&](int c, std::int64_t begin, std::int64_t end) {
    double top = 0.0;
    for (std::int64_t i = begin; i < end; ++i) top = std::max(top, std::fabs(values[i * stride]));
    chunk_top[c] = top;
  });
  double top = 0.0;
  for (int c = 0; c < kNumChunks; ++c) top = std::max(top, chunk_top[c]);
  return AgreedMax(top, collective);
}

void QuantizeGradients(const double* gradients, const double* hessians, std::int32_t n, int bits,
                       std::uint64_t key, std::int64_t first_row, Collective* collective,
                       QuantizedGradients* out) {
  // Maxima of |g| and h per fixed chunk, then over the chunks: a maximum is exact, so any order.
  double chunk_g[kNumChunks];
  double chunk_h[kNumChunks];
  ForEachChunk(n, 1, [&](int c, std::int64_t begin, std::int64_t end) {
    double mg = 0.0;
    double mh = 0.0;
    for (std::int64_t i = begin; i < end; ++i) {
      mg = std::max(mg, std::fabs(gradients[i]));
      mh = std::max(mh, hessians[i]);
    }
    chunk_g[c] = mg;
    chunk_h[c] = mh;
  });
  double top_g = 0.0;
  double top_h = 0.0;
  for (int c = 0; c < kNumChunks; ++c) {
    top_g = std::max(top_g, chunk_g[c]);
    top_h = std::max(top_h, chunk_h[c]);
  }
  top_g = AgreedMax(top_g, collective);
  top_h = AgreedMax(top_h, collective);
  std::int64_t rows = n;
  if (collective != nullptr) collective->AllReduceSum(&rows, 1);

  out->max_g = (std::int64_t{1} << (bits - 1)) - 1;
  out->max_h = (std::int64_t{1} << bits) - 1;
  out->total_rows = rows;
  out->g_scale = top_g > 0.0 ? top_g / static_cast<double>(out->max_g) : 1.0;
  out->h_scale = top_h > 0.0 ? top_h / static_cast<double>(out->max_h) : 1.0;
  out->packed.resize(static_cast<std::size_t>(n));
  // Rounding in fixed point with 32 fractional bits: for y = x * 2^32 truncated and a uniform
  // 32-bit draw u, (y + u) >> 32 is x rounded up with probability frac(x) (to 2^-32), down
  // otherwise. The offset keeps the sum non-negative, so the shift is a plain unsigned floor.
  const double fix_g = 0x1.0p32 / out->g_scale;
  const double fix_h = 0x1.0p32 / out->h_scale;
  const std::int64_t max_g = out->max_g;
  const std::int64_t max_h = out->max_h;
  const std::uint64_t offset = static_cast<std::uint64_t>(max_g + 1) << 32;
  std::int64_t* packed = out->packed.data();
  ParallelFor(0, n, 32767, [&](std::int64_t i) {
    // One 64-bit draw per row: its low half rounds the gradient, its high half the Hessian.
    const std::uint64_t z =
        Finalize(key + 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(first_row + i));
    const std::int64_t yg = static_cast<std::int64_t>(gradients[i] * fix_g);
    const std::int64_t yh =
        std::max<std::int64_t>(static_cast<std::int64_t>(hessians[i] * fix_h), 0);
    const std::int64_t g =
        std::clamp(static_cast<std::int64_t>(
                       ((static_cast<std::uint64_t>(yg) + offset + (z & 0xFFFFFFFFULL)) >> 32)) -
                       (max_g + 1),
                   -max_g, max_g);
    const std::int64_t h =
        hessians[i] == top_h
            ? max_h
            : std::clamp(static_cast<std::int64_t>((static_cast<std::uint64_t>(yh) + (z >> 32)) >>
                                                   32),
                         std::int64_t{0}, max_h);
    packed[i] = PackGH(g, h);
  });
}

namespace {

inline void AddRow(PackedBin* bin, std::int64_t packed) {
  bin->gh += packed;
  ++bin->count;
}

inline void AddRow(WideBin* bin, std::int64_t packed) {
  bin->g += UnpackG(packed);
  bin->h += UnpackH(packed);
  ++bin->count;
}

// The bins are read before any entry is written (see AddRowToSlices in histogram.cc).
template <typename Bin, int K>
void AccumulateImpl(const std::uint8_t* const* bins, const std::int32_t* rows,
                    std::int32_t num_rows, const std::int64_t* packed, Bin* const* slices) {
  const std::uint8_t* columns[K];
  Bin* out[K];
  for (int k = 0; k < K; ++k) {
    columns[k] = bins[k];
    out[k] = slices[k];
  }
  const auto add = [&](std::int64_t row, std::int64_t v) {
    Bin* entries[K];
    for (int k = 0; k < K; ++k) entries[k] = out[k] + columns[k][row];
    for (int k = 0; k < K; ++k) AddRow(entries[k], v);
  };
  if (rows == nullptr) {
    for (std::int32_t r = 0; r < num_rows; ++r) add(r, packed[r]);
    return;
  }
  std::int32_t r = 0;
  for (; r < num_rows - kBinPrefetchRows; ++r) {
    const std::int64_t next = rows[r + kBinPrefetchRows];
    for (int k = 0; k < K; ++k) __builtin_prefetch(columns[k] + next);
    add(rows[r], packed[r]);
  }
  for (; r < num_rows; ++r) add(rows[r], packed[r]);
}

}  // namespace

template <typename Bin>
void AccumulateQuantizedSlices(const std::uint8_t* const* bins, int count,
                               const std::int32_t* rows, std::int32_t num_rows,
                               const std::int64_t* packed, Bin* const* slices) {
  switch (count) {
    case 1: return AccumulateImpl<Bin, 1>(bins, rows, num_rows, packed, slices);
    case 2: return AccumulateImpl<Bin, 2>(bins, rows, num_rows, packed, slices);
    case 3: return AccumulateImpl<Bin, 3>(bins, rows, num_rows, packed, slices);
    case kMaxSlicesPerPass:
      return AccumulateImpl<Bin, kMaxSlicesPerPass>(bins, rows, num_rows, packed, slices);
    default:
      for (int k = 0; k < count; k += kMaxSlicesPerPass) {
        AccumulateQuantizedSlices(bins + k, std::min(kMaxSlicesPerPass, count - k), rows,
                                  num_rows, packed, slices + k);
      }
  }
}

template <typename Bin>
void SubtractQuantizedSlice(const Bin* child, int num_bins, Bin* parent) {
  for (int b = 0; b < num_bins; ++b) {
    if constexpr (std::is_same<Bin, PackedBin>::value) {
      parent[b].gh -= child[b].gh;
    } else {
      parent[b].g -= child[b].g;
      parent[b].h -= child[b].h;
    }
    parent[b].count -= child[b].count;
  }
}

namespace {

// Running sums of a sweep. A packed bin's pairs add as one integer: every prefix of a leaf's
// bins sums to at most the leaf's totals, which the packed ranges hold.
template <typename Bin>
struct RunningPair;

template <>
struct RunningPair<PackedBin> {
  std::int64_t gh = 0;
  void Add(const PackedBin& bin) { gh += bin.gh; }
  std::int64_t G() const { return UnpackG(gh); }
  std::int64_t H() const { return UnpackH(gh); }
};

template <>
struct RunningPair<WideBin> {
  std::int64_t g = 0;
  std::int64_t h = 0;
  void Add(const WideBin& bin) {
    g += bin.g;
    h += bin.h;
  }
  std::int64_t G() const { return g; }
  std::int64_t H() const { return h; }
};

}  // namespace

template <typename Bin>
SliceSplit SweepQuantizedSlice(const Bin* slice, int num_bins, std::int64_t sum_g,
                               std::int64_t sum_h, std::int64_t count, double g_scale,
                               double h_scale, double parent_score, const SplitRules& rules) {
  SliceSplit best;
  if (num_bins <= 2) return best;
  const std::int64_t miss_g = slice[0].G();
  const std::int64_t miss_h = slice[0].H();
  const std::int64_t miss_c = slice[0].count;
  // The non-missing rows' totals: the right side of threshold t before the missing bin joins.
  const std::int64_t rest_g = sum_g - miss_g;
  const std::int64_t rest_h = sum_h - miss_h;
  RunningPair<Bin> left;
  std::int64_t c_left = 0;
  for (int t = 1; t <= num_bins - 2; ++t) {
    left.Add(slice[t]);
    c_left += slice[t].count;
    const std::int64_t hl = left.H();
    const double h_left = static_cast<double>(hl) * h_scale;
    if (h_left < rules.min_hess) continue;
    const std::int64_t gl = left.G();
    const std::int64_t hr = rest_h - hl;
    const bool missing_left = hr >= hl;
    std::int64_t lg, lh, rg, rh;
    if (missing_left) {
      const std::int64_t n_left = c_left + miss_c;
      if (n_left < rules.min_data_in_leaf || count - n_left < rules.min_data_in_leaf) continue;
      lg = gl + miss_g;
      lh = hl + miss_h;
      rg = rest_g - gl;
      rh = hr;
    } else {
      if (c_left < rules.min_data_in_leaf || count - c_left < rules.min_data_in_leaf) continue;
      lg = gl;
      lh = hl;
      rg = rest_g - gl + miss_g;
      rh = hr + miss_h;
    }
    const double left_h = static_cast<double>(lh) * h_scale;
    const double right_h = static_cast<double>(rh) * h_scale;
    if (left_h < rules.min_hess || right_h < rules.min_hess) continue;
    OfferThreshold(SplitGain(static_cast<double>(lg) * g_scale, left_h,
                             static_cast<double>(rg) * g_scale, right_h, parent_score, rules),
                   t, missing_left, &best);
  }
  return best;
}

template <typename Bin>
void ScaleQuantizedSlice(const Bin* slice, int num_bins, double g_scale, double h_scale,
                         HistEntry* out) {
  for (int b = 0; b < num_bins; ++b) {
    out[b].sum_gradients = static_cast<double>(slice[b].G()) * g_scale;
    out[b].sum_hessians = static_cast<double>(slice[b].H()) * h_scale;
    out[b].count = slice[b].count;
  }
}

template void AccumulateQuantizedSlices<PackedBin>(const std::uint8_t* const*, int,
                                                   const std::int32_t*, std::int32_t,
                                                   const std::int64_t*, PackedBin* const*);
template void AccumulateQuantizedSlices<WideBin>(const std::uint8_t* const*, int,
                                                 const std::int32_t*, std::int32_t,
                                                 const std::int64_t*, WideBin* const*);
template void SubtractQuantizedSlice<PackedBin>(const PackedBin*, int, PackedBin*);
template void SubtractQuantizedSlice<WideBin>(const WideBin*, int, WideBin*);
template SliceSplit SweepQuantizedSlice<PackedBin>(const PackedBin*, int, std::int64_t,
                                                    std::int64_t, std::int64_t, double, double,
                                                    double, const SplitRules&);
template SliceSplit SweepQuantizedSlice<WideBin>(const WideBin*, int, std::int64_t, std::int64_t,
                                                  std::int64_t, double, double, double,
                                                  const SplitRules&);
template void ScaleQuantizedSlice<PackedBin>(const PackedBin*, int, double, double, HistEntry*);
template void ScaleQuantizedSlice<WideBin>(const WideBin*, int, double, double, HistEntry*);

}  // namespace tarnlight
