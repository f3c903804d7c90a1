// AllReduceHistogram: packs a histogram into doubles, reduces it once and unpacks it.
#include "tree/histogram_reduce.h"

#include <vector>

namespace tarnlight {

// Both overloads replace the caller's histogram in place with the reduced values, using a
// temporary buffer of doubles. One keeps each bin's three values together, the other lays whole
// arrays end to end; since the reduction adds position by position, workers must agree on the bin
// count and outputs.
void AllReduceHistogram(Collective& collective, HistEntry* hist, std::size_t n) {
  std::vector<double> packed(3 * n);
  for (std::size_t b = 0; b < n; ++b) {
    packed[3 * b] = hist[b].sum_gradients;
    packed[3 * b + 1] = hist[b].sum_hessians;
    packed[3 * b + 2] = static_cast<double>(hist[b].count);
  }
  collective.AllReduceSum(packed.data(), packed.size());
  for (std::size_t b = 0; b < n; ++b) {
    hist[b].sum_gradients = packed[3 * b];
    hist[b].sum_hessians = packed[3 * b + 1];
    // The cast truncates, which loses nothing as long as the reduced count is still a whole
    // number.
    hist[b].count = static_cast<std::int64_t>(packed[3 * b + 2]);
  }
}

// With n = 2 and num_outputs = 3 the buffer has 2 * 7 = 14 doubles: gradients at 0..5, Hessians at
// 6..11, counts at 12..13.
void AllReduceHistogram(Collective& collective, double* sum_g, double* sum_h, std::int64_t* counts,
                        std::size_t n, int num_outputs) {
  const std::size_t d = static_cast<std::size_t>(num_outputs);
  std::vector<double> packed(n * (2 * d + 1));
  double* at = packed.data();
  for (std::size_t e = 0; e < n * d; ++e) *at++ = sum_g[e];
  for (std::size_t e = 0; e < n * d; ++e) *at++ = sum_h[e];
  for (std::size_t b = 0; b < n; ++b) *at++ = static_cast<double>(counts[b]);
  collective.AllReduceSum(packed.data(), packed.size());
  // Packing left the cursor one past the end, so it is rewound; the loops below must read the
  // blocks in the order they were written.
  at = packed.data();
  for (std::size_t e = 0; e < n * d; ++e) sum_g[e] = *at++;
  for (std::size_t e = 0; e < n * d; ++e) sum_h[e] = *at++;
  for (std::size_t b = 0; b < n; ++b) counts[b] = static_cast<std::int64_t>(*at++);
}

}  // namespace tarnlight
