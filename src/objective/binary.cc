// Gradients, initial score and metric of the binary log-loss objective.
#include "objective/binary.h"

#include <algorithm>
#include <cmath>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "core/parallel.h"
#include "objective/math_lanes.h"
#include "objective/objective_util.h"

namespace tarnlight {

namespace {

// Log-odds of the mean label at the two ends of the clamp: log(p / (1 - p)) for p = 0.9999999
// and p = 1e-7, so a training set of one class starts from a finite score.
constexpr double kMaxMeanLabel = 0.9999999;
constexpr double kMinMeanLabel = 1e-7;
constexpr double kMaxInitialScore = 16.11809555148467;
constexpr double kMinInitialScore = -16.118095550958316;

constexpr double kMinProbability = 1e-15;
constexpr double kMaxProbability = 0.999999999999999;

double Sigmoid(double score) { return 1.0 / (std::exp(-score) + 1.0); }

// The metric's term of a row whose label is 0 or 1 and whose score is a number: -log of the
// clamped probability of its label, through ExpNormal and LogPositive. The score is clamped to
// [-40, 40] first, which moves no clamped probability (beyond it p is below 1e-15 or rounds to
// 1) and keeps exp's argument in range.
constexpr double kMetricScoreBound = 40.0;

bool TakesLabelTerm(double score, float label) {
  return (label == 0.0f || label == 1.0f) && !std::isnan(score);
}

double LabelTerm(double score, float label) {
  const double e = ExpNormal(-std::clamp(score, -kMetricScoreBound, kMetricScoreBound));
  const double p = std::clamp(1.0 / (e + 1.0), kMinProbability, kMaxProbability);
  return -LogPositive(label == 1.0f ? p : 1.0 - p);
}

// terms[j] = LabelTerm(scores[j], labels[j]) for j = 0..3 when every row takes the label term
// (returns false, terms unset, otherwise). The lanes take the same steps as LabelTerm; the
// clamps are a maximum and a minimum, which agree with std::clamp on numbers.
bool LabelTerms4(const double* scores, const float* labels, double* terms) {
#if defined(__AVX2__)
  const __m256d score = _mm256_loadu_pd(scores);
  const __m256d y = _mm256_cvtps_pd(_mm_loadu_ps(labels));
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d is_one = _mm256_cmp_pd(y, one, _CMP_EQ_OQ);
  const __m256d usable =
      _mm256_and_pd(_mm256_or_pd(is_one, _mm256_cmp_pd(y, _mm256_setzero_pd(), _CMP_EQ_OQ)),
                    _mm256_cmp_pd(score, score, _CMP_ORD_Q));
  if (_mm256_movemask_pd(usable) != 0xF) return false;
  const __m256d bounded = _mm256_min_pd(
      _mm256_max_pd(score, _mm256_set1_pd(-kMetricScoreBound)), _mm256_set1_pd(kMetricScoreBound));
  const __m256d e = ExpLanes(_mm256_xor_pd(bounded, _mm256_set1_pd(-0.0)));
  const __m256d p =
      _mm256_min_pd(_mm256_max_pd(_mm256_div_pd(one, _mm256_add_pd(e, one)),
                                  _mm256_set1_pd(kMinProbability)),
                    _mm256_set1_pd(kMaxProbability));
  const __m256d x = _mm256_blendv_pd(_mm256_sub_pd(one, p), p, is_one);
  _mm256_storeu_pd(terms, _mm256_xor_pd(LogLanes(x), _mm256_set1_pd(-0.0)));
  return true;
#else
  for (int j = 0; j < 4; ++j) {
    if (!TakesLabelTerm(scores[j], labels[j])) return false;
  }
  for (int j = 0; j < 4; ++j) terms[j] = LabelTerm(scores[j], labels[j]);
  return true;
#endif
}

}  // namespace

std::unique_ptr<BinaryLogloss> MakeBinary(double hessian_floor) {
  return std::make_unique<BinaryLogloss>(hessian_floor);
}

double BinaryInitialScore(const float* labels, const float* weights, std::int32_t n) {
  return BinaryInitialScore(SumLabels(labels, weights, n));
}

double BinaryInitialScore(const LabelSums& sums) {
  if (!(sums.weights > 0.0)) return 0.0;
  const double mean = sums.weighted_labels / sums.weights;
  if (!(mean < kMaxMeanLabel)) return kMaxInitialScore;
  if (mean > kMinMeanLabel) return std::log(mean / (1.0 - mean));
  return kMinInitialScore;
}

std::string BinaryLogloss::LabelRule(float label) const {
  if (label == 0.0f || label == 1.0f) return std::string();
  return "binary labels must be 0 or 1 (map the two classes to 0 and 1, or use "
         "objective=multiclass)";
}

std::vector<double> BinaryLogloss::InitScore(const Dataset& data) const {
  const double score =
      BinaryInitialScore(data.Labels().data(), WeightsOrNull(data), data.NumData());
  return std::vector<double>(data.NumData(), score);
}

void BinaryLogloss::GetGradients(const double* scores, std::int32_t n, const float* labels,
                                 const float* weights, double* gradients, double* hessians) const {
  const double floor = hessian_floor_;
  if (weights == nullptr) {
    ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
      const double p = Sigmoid(scores[i]);
      gradients[i] = p - labels[i];
      hessians[i] = std::max(floor, p * (1.0 - p));
    });
  } else {
    ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
      const double p = Sigmoid(scores[i]);
      const double w = weights[i];
      gradients[i] = (p - labels[i]) * w;
      hessians[i] = w * std::max(floor, p * (1.0 - p));
    });
  }
}

void BinaryLogloss::TransformScores(const double* raw, std::int64_t n, double* out) const {
  ParallelFor(0, n, kGradientSerialRows, [&](std::int64_t i) {
    const double p = Sigmoid(raw[i]);
    out[2 * i] = 1.0 - p;
    out[2 * i + 1] = p;
  });
}

double BinaryLogloss::EvalMetric(const double* scores, std::int32_t n, const float* labels,
                                 const std::vector<std::int32_t>*) const {
  // A row of label 0 or 1 counts one log only: the general form adds an exact zero for the
  // other. Those rows take LabelTerm, four at a time in vector lanes (LabelTerms4); any other
  // row takes the general form with the library's exp and log. Which form a row takes depends
  // only on its index within its fixed chunk, and each chunk adds its terms in row order, so
  // the sum does not depend on the thread count.
  const auto general = [&](std::int64_t i) {
    const double p = std::clamp(Sigmoid(scores[i]), kMinProbability, kMaxProbability);
    const double y = labels[i];
    return -std::fma(y, std::log(p), (1.0 - y) * std::log(1.0 - p));
  };
  double partial[kNumChunks];
  ForEachChunk(n, 2, [&](int c, std::int64_t begin, std::int64_t end) {
    double acc = 0.0;
    std::int64_t i = begin;
    for (; i + 4 <= end; i += 4) {
      double terms[4];
      if (LabelTerms4(scores + i, labels + i, terms)) {
        for (int j = 0; j < 4; ++j) acc += terms[j];
      } else {
        for (int j = 0; j < 4; ++j) acc += general(i + j);
      }
    }
    for (; i < end; ++i) {
      acc += TakesLabelTerm(scores[i], labels[i]) ? LabelTerm(scores[i], labels[i]) : general(i);
    }
    partial[c] = acc;
  });
  double loss = 0.0;
  for (int c = 0; c < kNumChunks; ++c) loss += partial[c];
  return loss / n;
}

}  // namespace tarnlight
