// Histograms summed over the workers of a data-parallel run: each worker builds a leaf's
// histogram from its own rows, and the sum over workers is the histogram of all rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dist/collective.h"
#include "tree/histogram.h"

namespace tarnlight {

// hist[0..n) <- its sum over the workers. Sums and counts travel as one array of doubles in a
// single reduction; counts are exact as doubles below 2^53 rows.
void AllReduceHistogram(Collective& collective, HistEntry* hist, std::size_t n);

// The same for the three arrays of a multi-output histogram (n bins of D outputs).
void AllReduceHistogram(Collective& collective, double* sum_g, double* sum_h, std::int64_t* counts,
                        std::size_t n, int num_outputs);

}  // namespace tarnlight
