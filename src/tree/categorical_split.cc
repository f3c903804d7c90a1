// Categorical split search: one category against the rest, or an ordered sweep of categories
// sorted by gradient over Hessian, for slices with any number of outputs.
#include "tree/categorical_split.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tarnlight {

namespace {

// Evaluates left sets against the rest of a node and keeps the best.
class CategoricalSearch {
 public:
  // The gradient and Hessian sums and the rules are kept by pointer and reference, not copied, so
  // the caller's objects must outlive the search.
  CategoricalSearch(int num_outputs, const double* sum_g, const double* sum_h, std::int64_t count,
                    double parent_score, const SplitRules& rules)
      : d_(num_outputs),
        sum_g_(sum_g),
        sum_h_(sum_h),
        count_(count),
        parent_score_(parent_score),
        rules_(rules) {}

  // left_g/left_h: the left set's D sums; the right side is the node minus the left set.
  void Offer(std::uint64_t mask, const double* left_g, const double* left_h,
             std::int64_t left_count, double l2) {
    // The right side is whatever the left set leaves out, so rows in the missing bin or in
    // categories that cannot go left are counted here without being visited.
    const std::int64_t right_count = count_ - left_count;
    if (left_count < rules_.min_data_in_leaf || right_count < rules_.min_data_in_leaf) return;
    double h_left = 0.0;
    double h_right = 0.0;
    for (int k = 0; k < d_; ++k) {
      h_left += left_h[k];
      h_right += sum_h_[k] - left_h[k];
    }
    // The Hessian limit applies to the sum over all outputs, so a child may have a small Hessian
    // in one output if the others make up for it.
    if (h_left < rules_.min_hess || h_right < rules_.min_hess) return;
    double score = 0.0;
    for (int k = 0; k < d_; ++k) {
      score += LeafScore(left_g[k], left_h[k], rules_.lambda_l1, l2);
      score += LeafScore(sum_g_[k] - left_g[k], sum_h_[k] - left_h[k], rules_.lambda_l1, l2);
    }
    // Half the improvement over the parent, less the split penalty: a children's score of 10
    // against a parent score of 6 with a penalty of 0.5 gives 0.5 * 4 - 0.5 = 1.5.
    const double gain = std::fma(0.5, score - parent_score_, -rules_.min_gain_to_split);
    // The comparison is strict, so an equal gain offered later does not replace the earlier one;
    // the order of the Offer calls therefore decides ties.
    if (gain > best_.gain) {
      best_.gain = gain;
      best_.category_mask = mask;
      best_.default_left = false;
      best_.threshold = 0;
      best_.found = true;
    }
  }

  const SliceSplit& Best() const { return best_; }

 private:
  const int d_;
  const double* sum_g_;
  const double* sum_h_;
  const std::int64_t count_;
  const double parent_score_;
  const SplitRules& rules_;
  SliceSplit best_;
};

}  // namespace

SliceSplit SweepCategorical(const double* slice_g, const double* slice_h,
                            const std::int64_t* slice_count, int num_bins, int num_outputs,
                            const double* sum_g, const double* sum_h, std::int64_t count,
                            double parent_score, const SplitRules& rules,
                            const CategoricalRules& cat) {
  const int d = num_outputs;
  CategoricalSearch search(d, sum_g, sum_h, count, parent_score, rules);
  const int last_bin = std::min(num_bins - 1, kMaxCategoricalLeftBin);
  int present = 0;
  // Bins above 63 count here although they cannot go left, so a node with many such categories
  // takes the ordered sweep even when few lower bins are filled.
  for (int b = 1; b < num_bins; ++b) present += slice_count[b] > 0 ? 1 : 0;
  if (present == 0) return search.Best();

  if (present <= cat.max_one_vs_rest) {
    for (int b = 1; b <= last_bin; ++b) {
      if (slice_count[b] == 0) continue;
      search.Offer(std::uint64_t{1} << b, slice_g + static_cast<std::int64_t>(b) * d,
                   slice_h + static_cast<std::int64_t>(b) * d, slice_count[b], rules.lambda_l2);
    }
    return search.Best();
  }

  // Categories with enough rows to be placed, in ascending bin order.
  std::array<int, kMaxCategoricalLeftBin> eligible;
  int m = 0;
  for (int b = 1; b <= last_bin; ++b) {
    // The second test matters when min_data_per_category is 0 or less: without it, empty bins
    // would take up places in the order.
    if (slice_count[b] >= cat.min_data_per_category && slice_count[b] > 0) eligible[m++] = b;
  }
  if (m == 0) return search.Best();
  const int max_left = std::min(cat.max_left, m);
  const double l2 = rules.lambda_l2 + cat.extra_l2;
  // Indexed by bin, up to and including 63, hence one slot more than the arrays indexed by
  // position.
  std::array<double, kMaxCategoricalLeftBin + 1> key;
  std::array<int, kMaxCategoricalLeftBin> order;
  thread_local std::vector<double> running;
  running.assign(2 * static_cast<std::size_t>(d), 0.0);
  double* left_g = running.data();
  double* left_h = left_g + d;
  // Each output supplies its own order of the categories, but every candidate is scored over all
  // outputs.
  for (int k = 0; k < d; ++k) {
    for (int i = 0; i < m; ++i) {
      const int b = eligible[i];
      const double denominator = slice_h[static_cast<std::int64_t>(b) * d + k] + cat.smooth;
      // With G = -6, H = 2 and smooth = 10 the key is -0.5. A denominator that is not positive
      // gives key 0, which avoids dividing by zero and keeps NaN out of the sort.
      key[b] =
          denominator > 0.0 ? slice_g[static_cast<std::int64_t>(b) * d + k] / denominator : 0.0;
    }
    std::copy(eligible.begin(), eligible.begin() + m, order.begin());
    // The input is in ascending bin order, so a stable sort leaves equal keys ordered by bin.
    std::stable_sort(order.begin(), order.begin() + m,
                     [&](int a, int b) { return key[a] < key[b]; });
    for (int reversed = 0; reversed < 2; ++reversed) {
      // The sums, mask and count grow by one category per step and must start empty for each
      // direction.
      std::fill(left_g, left_g + 2 * d, 0.0);
      std::uint64_t mask = 0;
      std::int64_t left_count = 0;
      for (int i = 0; i < max_left; ++i) {
        // With m = 5 the reversed pass visits positions 4, 3, 2 and so on, starting at the largest
        // key.
        const int b = order[reversed ? m - 1 - i : i];
        const double* g = slice_g + static_cast<std::int64_t>(b) * d;
        const double* h = slice_h + static_cast<std::int64_t>(b) * d;
        for (int j = 0; j < d; ++j) {
          left_g[j] += g[j];
          left_h[j] += h[j];
        }
        left_count += slice_count[b];
        mask |= std::uint64_t{1} << b;
        search.Offer(mask, left_g, left_h, left_count, l2);
      }
    }
  }
  return search.Best();
}

SliceSplit SweepCategoricalSlice(const HistEntry* slice, int num_bins, double sum_g, double sum_h,
                                 std::int64_t count, double parent_score, const SplitRules& rules,
                                 const CategoricalRules& cat) {
  // The fixed arrays hold 256 bins, so num_bins must not exceed that.
  std::array<double, 256> g;
  std::array<double, 256> h;
  std::array<std::int64_t, 256> c;
  for (int b = 0; b < num_bins; ++b) {
    g[b] = slice[b].sum_gradients;
    h[b] = slice[b].sum_hessians;
    c[b] = slice[b].count;
  }
  // With one output, the addresses of the two by-value sums serve as arrays of length 1; they stay
  // valid until the call returns.
  return SweepCategorical(g.data(), h.data(), c.data(), num_bins, 1, &sum_g, &sum_h, count,
                          parent_score, rules, cat);
}

}  // namespace tarnlight
