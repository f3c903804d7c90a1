// Test helpers for thread-count independence: a scoped OpenMP default thread count and a
// byte-wise comparison of results.
#pragma once

#include <omp.h>

#include <cstring>
#include <vector>

namespace tarnlight {

class ScopedThreadCount {
 public:
  explicit ScopedThreadCount(int threads) : saved_(omp_get_max_threads()) {
    omp_set_num_threads(threads);
  }
  ~ScopedThreadCount() { omp_set_num_threads(saved_); }
  ScopedThreadCount(const ScopedThreadCount&) = delete;
  ScopedThreadCount& operator=(const ScopedThreadCount&) = delete;

 private:
  int saved_;
};

inline bool SameBytes(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

inline bool SameBytes(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

}  // namespace tarnlight
