// Token planning: correlation-cluster tokens, the categorical and missing-value tokens, the
// whole feature set, seeded random feature subsets, and the attention masks between tokens.
#include "data/token_plan.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "core/random.h"
#include "data/correlation_clustering.h"

namespace tarnlight {

namespace {

// Clustering compares every pair of numerical features; above this count the features are
// dealt round-robin instead.
constexpr std::int32_t kMaxClusteredFeatures = 512;

// A feature joins the missing-value token when strictly more than this share of its rows is
// missing.
constexpr double kMissingTokenRate = 0.05;

std::uint32_t Bit(std::int32_t k) { return k < 32 ? (std::uint32_t{1} << k) : 0u; }

// Group number (0..r-1) of each numerical feature, by position in the numerical list.
std::vector<std::int32_t> GroupNumerical(const std::vector<std::vector<std::uint8_t>>& bins,
                                         const std::vector<std::int32_t>& numerical, std::int32_t n,
                                         std::int32_t r) {
  const std::int32_t count = static_cast<std::int32_t>(numerical.size());
  std::vector<std::int32_t> group(numerical.size(), 0);
  if (r <= 1) return group;
  if (count <= kMaxClusteredFeatures) {
    return MergeClusters(CorrelationDistances(bins, numerical, n), count, r);
  }
  for (std::int32_t i = 0; i < count; ++i) group[i] = i % r;
  return group;
}

void AddToken(std::vector<std::int32_t> features, TokenType type, TokenPlan* plan) {
  plan->token_features.push_back(std::move(features));
  plan->token_types.push_back(type);
}

// Appends random feature subsets until `target` tokens exist. One generator per plan,
// continuing from one subset to the next.
void AddRandomSubsets(std::int32_t f, const Config& config, std::int32_t target, TokenPlan* plan) {
  // s = max(1, floor(F * fraction)), kept within 1..F for any fraction.
  const double wanted = static_cast<double>(f) * config.token_feature_fraction;
  std::int32_t s = 1;
  if (wanted >= static_cast<double>(f)) {
    s = f;
  } else if (wanted >= 1.0) {
    s = static_cast<std::int32_t>(wanted);
  }
  const std::uint64_t golden = 0x9e3779b97f4a7c15ULL;
  Rng rng(config.seed * golden + golden + 43);
  std::vector<std::int32_t> order(static_cast<std::size_t>(f));
  while (static_cast<std::int32_t>(plan->token_features.size()) < target) {
    std::iota(order.begin(), order.end(), 0);
    rng.Shuffle(order.data(), f);
    std::vector<std::int32_t> subset(order.begin(), order.begin() + s);
    std::sort(subset.begin(), subset.end());
    AddToken(std::move(subset), TokenType::kFeatureSet, plan);
  }
}

bool ShareFeature(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  // Both lists are ascending.
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) return true;
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

void SetMasks(const Config& config, std::int32_t missing_token, TokenPlan* plan) {
  const std::int32_t count = plan->num_tokens;
  const std::uint32_t all = count > 31 ? 0xFFFFFFFFu : (std::uint32_t{1} << count) - 1;
  plan->token_mask.assign(static_cast<std::size_t>(count), all);
  if (config.attn_mask == "full" || config.tier <= 1) return;
  for (std::int32_t q = 0; q < count; ++q) {
    if (q == missing_token) continue;
    std::uint32_t mask = Bit(q);
    if (missing_token >= 0) mask |= Bit(missing_token);
    for (std::int32_t k = 0; k < count; ++k) {
      if (k != q && ShareFeature(plan->token_features[q], plan->token_features[k])) {
        mask |= Bit(k);
      }
    }
    plan->token_mask[q] = mask;
  }
}

}  // namespace

TokenPlan TokenPlanner::Build(const std::vector<std::vector<std::uint8_t>>& bins, std::int32_t n,
                              std::int32_t f, const Config& config,
                              const std::vector<bool>& is_categorical,
                              const std::vector<double>& missing_rate) {
  TokenPlan plan;
  if (f <= 0 || config.tier == 0) {
    std::vector<std::int32_t> all(static_cast<std::size_t>(std::max(f, 0)));
    std::iota(all.begin(), all.end(), 0);
    AddToken(std::move(all), TokenType::kFeatureGroup, &plan);
    plan.num_tokens = 1;
    plan.token_mask.assign(1, 1u);
    return plan;
  }

  // Validation keeps num_tokens in 1..kMaxTokens; a dataset may be planned from parameters
  // that were never validated, so the count is held to that range here as well.
  const std::int32_t p = std::clamp(config.num_tokens, 1, kMaxTokens);
  const std::int32_t c = (p + 1) / 2;

  std::vector<std::int32_t> numerical;
  std::vector<std::int32_t> categorical;
  for (std::int32_t j = 0; j < f; ++j) (is_categorical[j] ? categorical : numerical).push_back(j);
  const std::int32_t r = std::min(static_cast<std::int32_t>(numerical.size()), c);

  // Cluster tokens: group g of the numerical features becomes list g; the numerical list is in
  // index order, so every list is ascending.
  const std::vector<std::int32_t> group = GroupNumerical(bins, numerical, n, r);
  std::vector<std::vector<std::int32_t>> lists(static_cast<std::size_t>(c));
  for (std::size_t i = 0; i < numerical.size(); ++i) lists[group[i] % c].push_back(numerical[i]);
  for (auto& list : lists) {
    if (!list.empty()) AddToken(std::move(list), TokenType::kFeatureGroup, &plan);
  }
  const auto size = [&] { return static_cast<std::int32_t>(plan.token_features.size()); };

  if (!categorical.empty() && size() < p) {
    AddToken(categorical, TokenType::kFeatureGroup, &plan);
  }

  std::int32_t missing_token = -1;
  std::vector<std::int32_t> missing;
  for (std::int32_t j = 0; j < f; ++j) {
    if (missing_rate[j] > kMissingTokenRate) missing.push_back(j);
  }
  if (!missing.empty() && config.missing_token != "off" && size() < p) {
    missing_token = size();
    AddToken(std::move(missing), TokenType::kMissing, &plan);
  }

  if (size() < p) {
    std::vector<std::int32_t> all(static_cast<std::size_t>(f));
    std::iota(all.begin(), all.end(), 0);
    AddToken(std::move(all), TokenType::kFeatureSet, &plan);
  }
  AddRandomSubsets(f, config, p, &plan);

  plan.num_tokens = size();
  SetMasks(config, missing_token, &plan);
  return plan;
}

}  // namespace tarnlight
