// Head-map reduction over row chunks and the head-diversity gradient.
#include "block/head_maps.h"

#include <algorithm>
#include <cmath>

#include "core/parallel.h"

namespace tarnlight {

// Reduces per-row attention maps to one mean map per head and compares heads by the angle between
// their maps. CollectHeadMaps fills the flat head_map, H blocks of T * T doubles, in the layout
// the other two functions read. DiversityGradient works on the raw maps, while
// FindNearIdenticalHeads first subtracts the uniform level 1/T. No state is kept between calls.
void CollectHeadMaps(const std::vector<float>& self_attn, std::int32_t n, int num_heads,
                     int num_tokens, std::vector<double>& head_map) {
  const std::size_t map_size = static_cast<std::size_t>(num_heads) * num_tokens * num_tokens;
  std::vector<double> partial(kNumChunks * map_size, 0.0);
  ForEachChunk(
      n, static_cast<std::int64_t>(map_size),
      [&](int c, std::int64_t begin, std::int64_t end) {
        // Each chunk adds into its own slot, so the threads need no lock.
        double* slot = partial.data() + c * map_size;
        for (std::int64_t i = begin; i < end; ++i) {
          const float* row = self_attn.data() + i * map_size;
          for (std::size_t e = 0; e < map_size; ++e) slot[e] += row[e];
        }
      },
      65535);
  head_map.assign(map_size, 0.0);
  // Adding the slots in chunk order keeps the rounding independent of which thread finished first.
  for (int c = 0; c < kNumChunks; ++c) {
    const double* slot = partial.data() + c * map_size;
    for (std::size_t e = 0; e < map_size; ++e) head_map[e] += slot[e];
  }
  // With n = 0 the divisor is 1 and the maps stay zero.
  const double inv_n = 1.0 / std::max<std::int32_t>(n, 1);
  for (double& v : head_map) v *= inv_n;
}

void DiversityGradient(const std::vector<double>& head_map, int num_heads, int num_tokens,
                       double lambda_div, std::vector<double>& grad) {
  const std::size_t map_size = static_cast<std::size_t>(num_tokens) * num_tokens;
  grad.assign(num_heads * map_size, 0.0);
  std::vector<double> norm(num_heads, 0.0);
  for (int h = 0; h < num_heads; ++h) {
    const double* a = head_map.data() + h * map_size;
    double sq = 0.0;
    for (std::size_t e = 0; e < map_size; ++e) sq += a[e] * a[e];
    norm[h] = std::sqrt(sq);
  }
  for (int i = 0; i < num_heads; ++i) {
    if (norm[i] < 1e-12) continue;
    const double* ai = head_map.data() + i * map_size;
    double* di = grad.data() + i * map_size;
    for (int j = 0; j < num_heads; ++j) {
      if (j == i || norm[j] < 1e-12) continue;
      const double* aj = head_map.data() + j * map_size;
      double inner = 0.0;
      for (std::size_t e = 0; e < map_size; ++e) inner += ai[e] * aj[e];
      const double nn = norm[i] * norm[j];
      const double cos = inner / nn;
      const double coef = 2.0 * lambda_div * cos;
      const double ni2 = norm[i] * norm[i];
      // Only head i's block is written; head j gets its share when the outer loop reaches it. For
      // ai = (1, 0), aj = (1, 1) and zeros elsewhere, cos is 0.707 and the step adds (0,
      // lambda_div), at right angles to ai.
      for (std::size_t e = 0; e < map_size; ++e) di[e] += coef * (aj[e] / nn - cos * ai[e] / ni2);
    }
  }
}

bool FindNearIdenticalHeads(const std::vector<double>& head_map, int num_heads, int num_tokens,
                            int* first, int* second) {
  const std::size_t size = static_cast<std::size_t>(num_tokens) * num_tokens;
  const double uniform = 1.0 / num_tokens;
  for (int i = 0; i < num_heads; ++i) {
    const double* ai = head_map.data() + i * size;
    for (int j = i + 1; j < num_heads; ++j) {
      const double* aj = head_map.data() + j * size;
      double x = 0.0, w = 0.0, v = 0.0;
      for (std::size_t e = 0; e < size; ++e) {
        const double cj = aj[e] - uniform;
        const double ci = ai[e] - uniform;
        x += cj * cj;
        w += ci * ci;
        v += cj * ci;
      }
      // The norm tests come first, so a nearly uniform map never reaches the division. v keeps its
      // sign, so opposite maps do not match.
      if (w > 1e-4 && x > 1e-4 && v / std::sqrt(x * w) > 0.99) {
        *first = i;
        *second = j;
        return true;
      }
    }
  }
  // Without a match, *first and *second are left unwritten.
  return false;
}

}  // namespace tarnlight
