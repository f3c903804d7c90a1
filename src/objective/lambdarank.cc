// LambdaRank gradients and the NDCG metric. ProcessGroup and ComputeNDCG work on one query
// group; GetGradients and EvalMetric spread the groups over threads. Every group writes only
// its own rows and seeds its own generator from its first row, so no result depends on the
// thread count or the schedule.
#include "objective/lambdarank.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "core/exp_lanes.h"
#include "core/parallel.h"
#include "core/random.h"
#include "objective/objective_util.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

constexpr std::int64_t kGroupsPerTask = 16;
constexpr std::int64_t kNdcgWorkFactor = 64;
constexpr double kMinIdealDcg = 1e-15;
constexpr std::int64_t kMaxStoredDiscounts = 65536;
// Groups up to this size are ranked by a full sort rather than a partial one.
constexpr std::int32_t kFullSortRows = 64;
// Per-rank arrays of a group in ProcessGroup: score, gain, weight, discount, exponential and
// the gradient and Hessian sums.
constexpr std::size_t kRankFields = 7;

// Per-thread working memory of one group; grows to the largest group seen and is reused, so
// groups cost no allocation once the threads are warm.
struct GroupScratch {
  std::vector<std::int32_t> order;  // group-local row indices in ranked order
  std::vector<float> labels;        // the group's labels, sorted for the ideal DCG
  std::vector<std::int32_t> rank_of;  // rank position of each local row
  // kRankFields arrays of m doubles by rank position (see ProcessGroup) and the labels
  std::vector<double> by_rank;
  std::vector<float> rank_label;
  std::vector<std::pair<std::int32_t, std::int32_t>> reservoir;  // pairs of rank positions
};

GroupScratch& ThreadScratch() {
  static thread_local GroupScratch scratch;
  return scratch;
}

// 2^g - 1 for the whole grades 0..31, the only labels the objective admits in training.
struct GainTable {
  double value[32];
  GainTable() {
    for (int g = 0; g < 32; ++g) value[g] = std::ldexp(1.0, g) - 1.0;
  }
};

const GainTable kGainTable{};

// 2^label - 1; exact for whole grades, through pow for any other label.
double Gain(float label) {
  if (label >= 0.0f && label <= 31.0f) {
    const int grade = static_cast<int>(label);
    if (static_cast<float>(grade) == label) return kGainTable.value[grade];
  }
  return std::pow(2.0, static_cast<double>(label)) - 1.0;
}

// Below this, exp(x_a - x_ref) has lost precision to underflow, and the pair's sigmoid is taken
// from the score difference directly.
constexpr double kMinSharedExp = 1e-290;

// e[q] = exp(sigma * score[q] - x_ref) for q < m, four rows at a time where the build has
// the vector exp (a last partial block is padded), so every row takes the same function.
void RowExponentials(const double* score, std::int32_t m, double sigma, double x_ref, double* e) {
#if defined(__AVX2__) && defined(__FMA__)
  const __m256d vsigma = _mm256_set1_pd(sigma);
  const __m256d vref = _mm256_set1_pd(x_ref);
  std::int32_t q = 0;
  for (; q + 4 <= m; q += 4) {
    const __m256d x = _mm256_sub_pd(_mm256_mul_pd(vsigma, _mm256_loadu_pd(score + q)), vref);
    _mm256_storeu_pd(e + q, ExpNear4(x));
  }
  if (q < m) {
    alignas(32) double tail[4] = {x_ref / sigma, x_ref / sigma, x_ref / sigma, x_ref / sigma};
    std::copy(score + q, score + m, tail);
    const __m256d x = _mm256_sub_pd(_mm256_mul_pd(vsigma, _mm256_load_pd(tail)), vref);
    _mm256_store_pd(tail, ExpNear4(x));
    std::copy(tail, tail + (m - q), e + q);
  }
#else
  for (std::int32_t q = 0; q < m; ++q) e[q] = std::exp(sigma * score[q] - x_ref);
#endif
}

// Highest score first, equal scores by ascending index. NaN scores rank after all numbers, so
// the order stays a strict weak order whatever the scores hold.
struct ScoreDescending {
  const double* scores;  // indexed by group-local row
  bool operator()(std::int32_t a, std::int32_t b) const {
    const double sa = scores[a], sb = scores[b];
    if (sa > sb) return true;
    if (sa < sb) return false;
    const bool a_nan = std::isnan(sa), b_nan = std::isnan(sb);
    if (a_nan != b_nan) return b_nan;
    return a < b;
  }
};

// Highest label first, NaN labels last.
bool LabelDescending(float a, float b) {
  if (a > b) return true;
  if (a < b) return false;
  return !std::isnan(a) && std::isnan(b);
}

// Fills scratch->order with the group's local rows so that its first `top` entries are the
// best-scored rows in ranked order. The order is total, so a full sort (cheaper than the heap of
// a partial sort for groups of a few dozen rows) puts the same rows first.
void RankTop(const double* group_scores, std::int32_t m, std::int32_t top, GroupScratch* scratch) {
  scratch->order.resize(m);
  std::iota(scratch->order.begin(), scratch->order.end(), 0);
  if (m <= kFullSortRows) {
    std::sort(scratch->order.begin(), scratch->order.end(), ScoreDescending{group_scores});
  } else {
    std::partial_sort(scratch->order.begin(), scratch->order.begin() + top, scratch->order.end(),
                      ScoreDescending{group_scores});
  }
}

}  // namespace

LambdaRankObjective::LambdaRankObjective(double sigma, std::int32_t ndcg_truncation,
                                         std::int32_t pair_budget, double hessian_floor,
                                         std::uint64_t seed)
    : sigma_(sigma),
      ndcg_truncation_(ndcg_truncation),
      pair_budget_(pair_budget),
      hessian_floor_(hessian_floor),
      seed_(seed) {
  if (ndcg_truncation < 0) throw ConfigError("ndcg_truncation must be >= 0");
  const std::int64_t stored = std::min<std::int64_t>(ndcg_truncation, kMaxStoredDiscounts) + 2;
  discounts_.resize(stored);
  discounts_[0] = 1.0;
  for (std::int64_t r = 1; r < stored; ++r) {
    discounts_[r] = 1.0 / std::log2(static_cast<double>(r) + 2.0);
  }
}

std::unique_ptr<LambdaRankObjective> MakeLambdaRank(const Config& config) {
  return std::make_unique<LambdaRankObjective>(config.sigma_rank, config.ndcg_truncation,
                                               config.max_pairs_per_group, config.h_min,
                                               config.seed);
}

void LambdaRankObjective::Init(const Dataset& train) {
  SetQueryBoundaries(train.QueryBoundaries());
}

std::string LambdaRankObjective::LabelRule(float label) const {
  if (label >= 0.0f && label <= 31.0f) return std::string();
  return "lambdarank labels must be relevance grades in [0, 31]";
}

void LambdaRankObjective::SetQueryBoundaries(std::vector<std::int32_t> query_boundaries) {
  query_boundaries_ = std::move(query_boundaries);
}

std::vector<double> LambdaRankObjective::InitScore(const Dataset& data) const {
  return std::vector<double>(data.NumData(), 0.0);
}

double LambdaRankObjective::Discount(std::int64_t position) const {
  if (position < static_cast<std::int64_t>(discounts_.size())) return discounts_[position];
  return 1.0 / std::log2(static_cast<double>(position) + 2.0);
}

double LambdaRankObjective::IdealDcg(const float* group_labels, std::int32_t m) const {
  const std::int32_t top = std::min(ndcg_truncation_, m);
  // Whole grades (the training labels): counted per grade, then taken from the highest grade
  // down, the same gains in the same order as the sorted labels give.
  std::int32_t grade_count[32] = {};
  bool whole = true;
  for (std::int32_t a = 0; a < m && whole; ++a) {
    const float label = group_labels[a];
    const int grade = static_cast<int>(label);
    whole = label >= 0.0f && label <= 31.0f && static_cast<float>(grade) == label;
    if (whole) ++grade_count[grade];
  }
  if (whole) {
    double dcg = 0.0;
    std::int32_t r = 0;
    for (int grade = 31; grade >= 0 && r < top; --grade) {
      for (std::int32_t c = 0; c < grade_count[grade] && r < top; ++c, ++r) {
        dcg = std::fma(kGainTable.value[grade], Discount(r), dcg);
      }
    }
    return dcg;
  }
  GroupScratch& scratch = ThreadScratch();
  scratch.labels.assign(group_labels, group_labels + m);
  std::partial_sort(scratch.labels.begin(), scratch.labels.begin() + top, scratch.labels.end(),
                    LabelDescending);
  double dcg = 0.0;
  for (std::int32_t r = 0; r < top; ++r) dcg = std::fma(Gain(scratch.labels[r]), Discount(r), dcg);
  return dcg;
}

void LambdaRankObjective::ProcessGroup(const double* scores, const float* labels,
                                       const float* weights, std::int32_t start, std::int32_t end,
                                       double* gradients, double* hessians) const {
  const std::int32_t m = end - start;
  if (m <= 1) return;
  const double ideal_dcg = IdealDcg(labels + start, m);
  if (ideal_dcg < kMinIdealDcg) return;

  // The group's rows by rank position q (row order[q]): score, label, gain, weight, discount
  // (positions below the cut-off keep 0) and the sums they receive, so that the pair loops
  // read and write contiguous arrays.
  GroupScratch& scratch = ThreadScratch();
  const std::int32_t top = std::min(ndcg_truncation_, m);
  RankTop(scores + start, m, top, &scratch);
  const std::int32_t* order = scratch.order.data();
  scratch.by_rank.resize(static_cast<std::size_t>(m) * kRankFields);
  double* score = scratch.by_rank.data();
  double* gain = score + m;
  double* weight = gain + m;
  double* discount = weight + m;
  double* expo = discount + m;
  double* sum_g = expo + m;
  double* sum_h = sum_g + m;
  scratch.rank_label.resize(m);
  float* label = scratch.rank_label.data();
  for (std::int32_t q = 0; q < m; ++q) {
    const std::int64_t i = start + order[q];
    score[q] = scores[i];
    label[q] = labels[i];
    gain[q] = Gain(labels[i]);
    weight[q] = weights == nullptr ? 1.0 : weights[i];
    discount[q] = q < top ? Discount(q) : 0.0;
    sum_g[q] = 0.0;
    sum_h[q] = 0.0;
  }

  // The pair sigmoid 1 / (exp(sigma (s_a - s_b)) + 1) equals e_b / (e_a + e_b) with
  // e = exp(sigma s - x_ref): one exp per row instead of one per pair. x_ref is the largest
  // sigma s of the group, so no e overflows; a pair with an e near underflow (or a group whose
  // x_ref is not finite) takes the direct form.
  double x_ref = -std::numeric_limits<double>::infinity();
  for (std::int32_t q = 0; q < m; ++q) {
    const double x = sigma_ * score[q];
    if (x > x_ref) x_ref = x;
  }
  const bool shared_exp = std::isfinite(x_ref);
  if (shared_exp) {
    RowExponentials(score, m, sigma_, x_ref, expo);
  } else {
    std::fill(expo, expo + m, 0.0);
  }
  const double inv_ideal_dcg = 1.0 / ideal_dcg;

  // Pair of rank positions (a, b), label(a) > label(b): a is pushed up, b down.
  const auto apply_pair = [&](std::int32_t a, std::int32_t b) {
    const double e_a = expo[a], e_b = expo[b];
    const double rho = e_a >= kMinSharedExp && e_b >= kMinSharedExp
                           ? e_b / (e_a + e_b)
                           : 1.0 / (std::exp((score[a] - score[b]) * sigma_) + 1.0);
    const double delta =
        std::abs((gain[a] - gain[b]) * (discount[a] - discount[b])) * inv_ideal_dcg;
    const double lambda = sigma_ * delta * rho;
    const double eta = sigma_ * sigma_ * delta * rho * (1.0 - rho);
    sum_g[a] -= lambda * weight[a];
    sum_g[b] += lambda * weight[b];
    sum_h[a] += eta * weight[a];
    sum_h[b] += eta * weight[b];
  };

  if (pair_budget_ < 1) {
    // A pair of two rows ranked below the cut-off has no discount difference and adds
    // nothing, so only pairs with a row above the cut-off are visited: every unordered pair
    // once, as (rank p, rank q > p) for p above the cut-off, top * (2m - top - 1) / 2 visits.
    // The row with the higher label is pushed up; equal (or NaN) labels make no pair.
    for (std::int32_t p = 0; p < top; ++p) {
      const float label_p = label[p];
      for (std::int32_t q = p + 1; q < m; ++q) {
        if (label_p > label[q]) {
          apply_pair(p, q);
        } else if (label[q] > label_p) {
          apply_pair(q, p);
        }
      }
    }
  } else {
    // Reservoir sample of at most `budget` pairs over the ordered pairs of local rows (a, b),
    // a and b ascending: pair number t beyond the budget replaces entry floor(u·t) when that
    // index is inside the reservoir. The pairs are kept as rank positions.
    scratch.rank_of.resize(m);
    for (std::int32_t q = 0; q < m; ++q) scratch.rank_of[order[q]] = q;
    const float* group_labels = labels + start;
    const std::uint64_t budget = static_cast<std::uint64_t>(pair_budget_);
    Rng rng(seed_ * 0x9e3779b97f4a7c15ULL + static_cast<std::uint64_t>(start) +
            0x9e3779b97f4a7c17ULL);
    scratch.reservoir.clear();
    std::uint64_t t = 0;
    for (std::int32_t a = 0; a < m; ++a) {
      for (std::int32_t b = 0; b < m; ++b) {
        if (!(group_labels[a] > group_labels[b])) continue;
        ++t;
        const std::pair<std::int32_t, std::int32_t> pair(scratch.rank_of[a], scratch.rank_of[b]);
        if (scratch.reservoir.size() < budget) {
          scratch.reservoir.push_back(pair);
          continue;
        }
        const auto slot = static_cast<std::uint64_t>(rng.NextUnit() * static_cast<double>(t));
        if (slot < budget) scratch.reservoir[slot] = pair;
      }
    }
    for (const auto& pair : scratch.reservoir) apply_pair(pair.first, pair.second);
  }

  for (std::int32_t q = 0; q < m; ++q) {
    const std::int64_t i = start + order[q];
    gradients[i] += sum_g[q];
    hessians[i] += sum_h[q];
  }
  for (std::int64_t i = start; i < end; ++i) hessians[i] = std::max(hessian_floor_, hessians[i]);
}

double LambdaRankObjective::ComputeNDCG(const double* scores, const float* labels,
                                        std::int32_t start, std::int32_t end) const {
  const std::int32_t m = end - start;
  if (m <= 0) return 0.0;
  const std::int32_t top = std::min(ndcg_truncation_, m);
  if (top < 1) return 0.0;
  GroupScratch& scratch = ThreadScratch();
  RankTop(scores + start, m, top, &scratch);
  double dcg = 0.0;
  for (std::int32_t r = 0; r < top; ++r) {
    dcg = std::fma(Gain(labels[start + scratch.order[r]]), Discount(r), dcg);
  }
  const double ideal_dcg = IdealDcg(labels + start, m);
  return ideal_dcg > 0.0 ? dcg / ideal_dcg : 0.0;
}

void LambdaRankObjective::GetGradients(const double* scores, std::int32_t n, const float* labels,
                                       const float* weights, double* gradients,
                                       double* hessians) const {
  ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
    gradients[i] = 0.0;
    hessians[i] = 0.0;
  });
  const std::vector<std::int32_t>& bounds = query_boundaries_;
  if (bounds.size() < 2) {
    ProcessGroup(scores, labels, weights, 0, n, gradients, hessians);
    return;
  }
  // Dynamic schedule over tasks of 16 consecutive groups; a single task runs serially.
  const std::int64_t num_groups = static_cast<std::int64_t>(bounds.size()) - 1;
  const std::int64_t num_tasks = (num_groups + kGroupsPerTask - 1) / kGroupsPerTask;
  ParallelForDynamic(0, num_tasks, 1, [&](std::int64_t task) {
    const std::int64_t last = std::min(num_groups, (task + 1) * kGroupsPerTask);
    for (std::int64_t g = task * kGroupsPerTask; g < last; ++g) {
      ProcessGroup(scores, labels, weights, bounds[g], bounds[g + 1], gradients, hessians);
    }
  });
}

double LambdaRankObjective::EvalMetric(const double* scores, std::int32_t n, const float* labels,
                                       const std::vector<std::int32_t>* query_boundaries) const {
  const std::vector<std::int32_t>& bounds =
      query_boundaries != nullptr && query_boundaries->size() >= 2 ? *query_boundaries
                                                                   : query_boundaries_;
  if (bounds.size() < 2) return 1.0 - ComputeNDCG(scores, labels, 0, n);
  if (n != bounds.back()) {
    throw DataError("EvalMetric: group boundaries do not match the evaluated dataset size");
  }
  const auto num_groups = static_cast<std::int32_t>(bounds.size() - 1);
  const double sum = ChunkedSum(num_groups, kNdcgWorkFactor, [&](std::int32_t g) {
    return ComputeNDCG(scores, labels, bounds[g], bounds[g + 1]);
  });
  return 1.0 - sum / num_groups;
}

}  // namespace tarnlight
