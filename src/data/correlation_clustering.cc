// Correlation distances between bin columns and the agglomerative merge that turns them into
// feature groups.
#include "data/correlation_clustering.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/parallel.h"

namespace tarnlight {

namespace {

// Rows per 32-bit partial sum of byte products: 65536 * 255 * 255 < 2^32.
constexpr std::int64_t kProductBlock = 65536;

// Sum of a[i] * b[i] over s rows. Bins are small integers, so every sum here is an integer
// below 2^53: the integer result equals a double accumulation with fused multiply-adds in any
// order, and the 32-bit inner blocks let the compiler vectorise the loop.
std::uint64_t DotBytes(const std::uint8_t* a, const std::uint8_t* b, std::int64_t s) {
  std::uint64_t total = 0;
  for (std::int64_t begin = 0; begin < s; begin += kProductBlock) {
    const std::int64_t end = std::min(s, begin + kProductBlock);
    std::uint32_t partial = 0;
    for (std::int64_t i = begin; i < end; ++i) {
      partial += static_cast<std::uint32_t>(a[i]) * static_cast<std::uint32_t>(b[i]);
    }
    total += partial;
  }
  return total;
}

std::uint64_t SumBytes(const std::uint8_t* a, std::int64_t s) {
  std::uint64_t total = 0;
  for (std::int64_t i = 0; i < s; ++i) total += a[i];
  return total;
}

}  // namespace

std::vector<double> CorrelationDistances(const std::vector<std::vector<std::uint8_t>>& bins,
                                         const std::vector<std::int32_t>& features,
                                         std::int32_t n) {
  const std::int64_t m = static_cast<std::int64_t>(features.size());
  const std::int64_t s = std::min(n, kCorrelationRows);
  std::vector<double> dist(static_cast<std::size_t>(m * m), 0.0);
  if (m == 0) return dist;

  // Per-feature sums Σx and Σx², shared by every pair the feature takes part in.
  std::vector<double> sum(static_cast<std::size_t>(m));
  std::vector<double> sum_sq(static_cast<std::size_t>(m));
  for (std::int64_t a = 0; a < m; ++a) {
    const std::uint8_t* x = bins[features[a]].data();
    sum[a] = static_cast<double>(SumBytes(x, s));
    sum_sq[a] = static_cast<double>(DotBytes(x, x, s));
  }

  const double count = static_cast<double>(s);
  // Each task owns row a of the upper triangle and its mirror entries, so the matrix is the
  // same for any thread count.
  const std::int64_t work = m * m / 2 * s;
  ParallelForDynamic(0, m, work < (1 << 20) ? m : 0, [&](std::int64_t a) {
    const std::uint8_t* x = bins[features[a]].data();
    const double vx = sum_sq[a] - sum[a] * sum[a] / count;
    for (std::int64_t b = a + 1; b < m; ++b) {
      const double vy = sum_sq[b] - sum[b] * sum[b] / count;
      double d = 1.0;
      if (n > 1 && !(vx < 1e-12) && !(vy < 1e-12)) {
        const double sxy = static_cast<double>(DotBytes(x, bins[features[b]].data(), s));
        const double r = (sxy - sum[a] * sum[b] / count) / std::sqrt(vx * vy);
        d = (r > -1.0 && r < 1.0) ? 1.0 - std::fabs(r) : 0.0;
      }
      dist[a * m + b] = d;
      dist[b * m + a] = d;
    }
  });
  return dist;
}

std::vector<std::int32_t> MergeClusters(std::vector<double> distances, std::int32_t m,
                                        std::int32_t num_groups) {
  std::vector<double> size(static_cast<std::size_t>(m), 1.0);
  std::vector<char> alive(static_cast<std::size_t>(m), 1);
  std::vector<std::vector<std::int32_t>> members(static_cast<std::size_t>(m));
  for (std::int32_t i = 0; i < m; ++i) members[i].push_back(i);
  const auto d = [&](std::int32_t a, std::int32_t b) -> double& {
    return distances[static_cast<std::size_t>(a) * m + b];
  };

  std::int32_t alive_count = m;
  while (alive_count > num_groups) {
    double best = 1e18;
    std::int32_t best_j = -1;
    std::int32_t best_k = -1;
    for (std::int32_t j = 0; j < m; ++j) {
      if (!alive[j]) continue;
      for (std::int32_t k = j + 1; k < m; ++k) {
        if (alive[k] && d(j, k) < best) {
          best = d(j, k);
          best_j = j;
          best_k = k;
        }
      }
    }
    if (best_j < 0) break;

    const std::int32_t j = best_j;
    const std::int32_t k = best_k;
    for (std::int32_t x = 0; x < m; ++x) {
      if (!alive[x] || x == j || x == k) continue;
      const double merged = std::fma(size[j], d(j, x), size[k] * d(k, x)) / (size[j] + size[k]);
      d(j, x) = merged;
      d(x, j) = merged;
    }
    members[j].insert(members[j].end(), members[k].begin(), members[k].end());
    size[j] += size[k];
    alive[k] = 0;
    --alive_count;
  }

  std::vector<std::int32_t> group(static_cast<std::size_t>(m), 0);
  std::int32_t next = 0;
  for (std::int32_t c = 0; c < m; ++c) {
    if (!alive[c]) continue;
    for (std::int32_t item : members[c]) group[item] = next;
    ++next;
  }
  return group;
}

}  // namespace tarnlight
