// LambdaRank: pair gradients weighted by the change in NDCG at a cut-off k, over query groups
// of consecutive rows, with an optional per-group pair budget filled by a seeded reservoir
// sample. The metric is one minus the mean NDCG@k over groups.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "objective/objective.h"

namespace tarnlight {

class LambdaRankObjective : public Objective {
 public:
  // pair_budget < 1 means every pair. ConfigError "ndcg_truncation must be >= 0" for a
  // negative cut-off.
  LambdaRankObjective(double sigma, std::int32_t ndcg_truncation, std::int32_t pair_budget,
                      double hessian_floor, std::uint64_t seed);

  // Takes the training dataset's query boundaries (SetQueryBoundaries).
  void Init(const Dataset& train) override;
  // Every label is a relevance grade in [0, 31]: the gain 2^label - 1 of a larger one would
  // swamp every other row of its group (and overflow single precision past 127).
  std::string LabelRule(float label) const override;
  // Stores [0, s1, s1 + s2, ..., N]; fewer than two entries means one group of all rows.
  void SetQueryBoundaries(std::vector<std::int32_t> query_boundaries);

  // N zeros.
  std::vector<double> InitScore(const Dataset& data) const override;
  // Zeroes both outputs, then runs ProcessGroup over every stored group in parallel.
  void GetGradients(const double* scores, std::int32_t n, const float* labels, const float* weights,
                    double* gradients, double* hessians) const override;
  // 1 - mean NDCG over the given boundaries (the stored ones when absent). DataError
  // "EvalMetric: group boundaries do not match the evaluated dataset size" when the last
  // boundary is not n.
  double EvalMetric(const double* scores, std::int32_t n, const float* labels,
                    const std::vector<std::int32_t>* query_boundaries) const override;
  // The value is one minus the mean NDCG@k, so the name says loss.
  std::string MetricName() const override { return "ndcg_loss"; }
  bool IsRanking() const override { return true; }

  // Adds the pair gradients and Hessians of rows [start, end) to outputs that start at 0, then
  // floors the Hessians; groups of one row or with an ideal DCG below 1e-15 are left as they
  // are. weights may be null.
  void ProcessGroup(const double* scores, const float* labels, const float* weights,
                    std::int32_t start, std::int32_t end, double* gradients,
                    double* hessians) const;
  // NDCG@k of rows [start, end), equal scores ranked by ascending row index; 0 for an empty
  // group or an ideal DCG of 0.
  double ComputeNDCG(const double* scores, const float* labels, std::int32_t start,
                     std::int32_t end) const;

 private:
  // 1 / log2(r + 2), from the table when stored.
  double Discount(std::int64_t position) const;
  // DCG of the group's labels in their best order: sorted by label, highest first.
  double IdealDcg(const float* group_labels, std::int32_t m) const;

  double sigma_;
  std::int32_t ndcg_truncation_;
  std::int32_t pair_budget_;
  double hessian_floor_;
  std::uint64_t seed_;
  // discounts_[r] = 1 / log2(r + 2) for the first positions of the cut-off (at most 65536 are
  // stored; the rest are computed when needed, so a huge cut-off costs no memory).
  std::vector<double> discounts_;
  std::vector<std::int32_t> query_boundaries_;
};

// Reads sigma_rank, ndcg_truncation, max_pairs_per_group, h_min and seed.
std::unique_ptr<LambdaRankObjective> MakeLambdaRank(const Config& config);

}  // namespace tarnlight
