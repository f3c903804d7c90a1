// Token planning: the degenerate plan, correlation-cluster tokens, the categorical and missing
// tokens, the whole-set and seeded random-subset tokens, and the feature-local masks.
#include "data/token_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tarnlight {
namespace {

using Features = std::vector<std::vector<std::int32_t>>;
using Bins = std::vector<std::vector<std::uint8_t>>;

// A column of n pseudo-random bins in 1..255, different for every stream number.
std::vector<std::uint8_t> RandomColumn(int n, std::uint32_t stream) {
  std::vector<std::uint8_t> column(static_cast<std::size_t>(n));
  std::uint32_t state = 2654435761u * (stream + 1);
  for (auto& b : column) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(1 + (state >> 16) % 255);
  }
  return column;
}

// Feature j is a copy of base column family[j]: features of one family are perfectly
// correlated, features of different families are (nearly) uncorrelated.
Bins Families(const std::vector<int>& family, int n = 400) {
  Bins bins;
  for (int base : family) bins.push_back(RandomColumn(n, static_cast<std::uint32_t>(base)));
  return bins;
}

TokenPlan Plan(const Bins& bins, const Config& config, std::vector<double> missing = {},
               std::vector<bool> categorical = {}) {
  const auto f = static_cast<std::int32_t>(bins.size());
  if (missing.empty()) missing.assign(bins.size(), 0.0);
  if (categorical.empty()) categorical.assign(bins.size(), false);
  const auto n = static_cast<std::int32_t>(bins.empty() ? 0 : bins[0].size());
  return TokenPlanner::Build(bins, n, f, config, categorical, missing);
}

Config TierConfig(int tier, int num_tokens) {
  Config config;
  config.tier = tier;
  config.num_tokens = num_tokens;
  return config;
}

TEST(TokenPlanTest, TierZeroIsOneTokenOfAllFeatures) {
  const TokenPlan plan =
      Plan(Families({0, 1, 2, 3}), TierConfig(0, 8), {0.5, 0.5, 0, 0}, {false, true, false, false});
  EXPECT_EQ(plan.num_tokens, 1);
  EXPECT_EQ(plan.token_features, (Features{{0, 1, 2, 3}}));
  EXPECT_EQ(plan.token_types, std::vector<TokenType>{TokenType::kFeatureGroup});
  EXPECT_EQ(plan.token_mask, std::vector<std::uint32_t>{1});
}

TEST(TokenPlanTest, SingleTokenHoldsEveryNumericalFeature) {
  const TokenPlan plan = Plan(Families({0, 1, 2}), TierConfig(2, 1), {0.2, 0, 0});
  EXPECT_EQ(plan.num_tokens, 1);
  EXPECT_EQ(plan.token_features, (Features{{0, 1, 2}}));
  EXPECT_EQ(plan.token_types, std::vector<TokenType>{TokenType::kFeatureGroup});
  EXPECT_EQ(plan.token_mask, std::vector<std::uint32_t>{1});
}

TEST(TokenPlanTest, EightTokensOverTenFeatures) {
  // Families {0,3,6}, {1,4,7}, {2,5,8}, {9}: C = 4 clusters, then the whole set, then three
  // random subsets of floor(10 * 0.7) = 7 features.
  const Bins bins = Families({0, 1, 2, 0, 1, 2, 0, 1, 2, 3});
  const TokenPlan plan = Plan(bins, TierConfig(2, 8));
  const Features expected = {{0, 3, 6},
                             {1, 4, 7},
                             {2, 5, 8},
                             {9},
                             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
                             // Seed 0: the generator seeded with 0x9e3779b97f4a7c15 + 43.
                             {3, 4, 5, 6, 7, 8, 9},
                             {0, 2, 4, 5, 6, 8, 9},
                             {0, 2, 5, 6, 7, 8, 9}};
  EXPECT_EQ(plan.num_tokens, 8);
  EXPECT_EQ(plan.token_features, expected);
  const auto g = TokenType::kFeatureGroup;
  const auto s = TokenType::kFeatureSet;
  EXPECT_EQ(plan.token_types, (std::vector<TokenType>{g, g, g, g, s, s, s, s}));
  EXPECT_EQ(plan.token_mask, std::vector<std::uint32_t>(8, 0xFFu));

  // Another seed changes only the random subsets.
  Config reseeded = TierConfig(2, 8);
  reseeded.seed = 7;
  const TokenPlan other = Plan(bins, reseeded);
  EXPECT_EQ(Features(other.token_features.begin(), other.token_features.begin() + 5),
            Features(expected.begin(), expected.begin() + 5));
  EXPECT_EQ(Features(other.token_features.begin() + 5, other.token_features.end()),
            (Features{{0, 1, 3, 4, 5, 6, 9}, {0, 1, 4, 5, 6, 7, 9}, {0, 1, 2, 4, 5, 8, 9}}));
  // The same seed gives the same plan.
  EXPECT_EQ(Plan(bins, reseeded).token_features, other.token_features);
}

TEST(TokenPlanTest, AntiCorrelatedFeaturesClusterTogether) {
  Bins bins = Families({0, 1, 0});
  for (auto& b : bins[2]) b = static_cast<std::uint8_t>(256 - b);  // r = -1 against feature 0
  const TokenPlan plan = Plan(bins, TierConfig(1, 4));             // C = 2
  EXPECT_EQ(Features(plan.token_features.begin(), plan.token_features.begin() + 2),
            (Features{{0, 2}, {1}}));
}

TEST(TokenPlanTest, RoundRobinAboveFiveHundredTwelveFeatures) {
  const int f = 515;
  const Bins bins(f, std::vector<std::uint8_t>{1, 2});
  const TokenPlan plan = Plan(bins, TierConfig(2, 4));  // C = R = 2
  ASSERT_EQ(plan.num_tokens, 4);
  for (int q = 0; q < 2; ++q) {
    ASSERT_EQ(plan.token_features[q].size(), static_cast<std::size_t>((f + 1 - q) / 2));
    for (std::size_t i = 0; i < plan.token_features[q].size(); ++i) {
      ASSERT_EQ(plan.token_features[q][i], static_cast<std::int32_t>(2 * i + q));
    }
  }
}

struct SpecialTokenCase {
  std::string name;
  std::vector<double> missing_rate;
  std::vector<bool> categorical;
  std::string missing_token;
  int num_tokens;
  Features expected;
  std::vector<TokenType> types;
  friend void PrintTo(const SpecialTokenCase& c, std::ostream* os) { *os << c.name; }
};

class SpecialTokenTest : public testing::TestWithParam<SpecialTokenCase> {};

TEST_P(SpecialTokenTest, Plans) {
  const SpecialTokenCase& c = GetParam();
  Config config = TierConfig(2, c.num_tokens);
  config.missing_token = c.missing_token;
  config.token_feature_fraction = 0.5;
  // Families {0,1} and {2,3}.
  const TokenPlan plan = Plan(Families({0, 0, 1, 1}), config, c.missing_rate, c.categorical);
  EXPECT_EQ(plan.token_features, c.expected);
  EXPECT_EQ(plan.token_types, c.types);
  EXPECT_EQ(plan.num_tokens, static_cast<std::int32_t>(c.expected.size()));
}

const auto kG = TokenType::kFeatureGroup;
const auto kS = TokenType::kFeatureSet;
const auto kM = TokenType::kMissing;
const std::vector<bool> kNoCategorical(4, false);

INSTANTIATE_TEST_SUITE_P(
    Cases, SpecialTokenTest,
    testing::Values(
        // Exactly 5 % missing stays out of the missing token; 5.1 % goes in.
        SpecialTokenCase{"MissingAboveFivePercent",
                         {0.05, 0.051, 0, 0.9},
                         kNoCategorical,
                         "auto",
                         4,
                         {{0, 1}, {2, 3}, {1, 3}, {0, 1, 2, 3}},
                         {kG, kG, kM, kS}},
        SpecialTokenCase{"MissingTokenOff",
                         {0.05, 0.051, 0, 0.9},
                         kNoCategorical,
                         "off",
                         4,
                         {{0, 1}, {2, 3}, {0, 1, 2, 3}, {1, 2}},
                         {kG, kG, kS, kS}},
        // The categorical token comes before the missing token and the cluster tokens cover
        // only the numerical features.
        SpecialTokenCase{"CategoricalThenMissing",
                         {0, 0, 0.2, 0},
                         {false, true, false, true},
                         "auto",
                         4,
                         {{0}, {2}, {1, 3}, {2}},
                         {kG, kG, kG, kM}},
        // The categorical token takes the last place, leaving no room for the missing token.
        SpecialTokenCase{"NoRoomLeft",
                         {0.3, 0, 0, 0},
                         {false, false, false, true},
                         "auto",
                         3,
                         {{0, 1}, {2}, {3}},
                         {kG, kG, kG}}),
    [](const auto& info) { return info.param.name; });

TEST(TokenPlanTest, FeatureLocalMasks) {
  // Families {0,1} and {2,3}; P = 3 gives two disjoint cluster tokens and one more token.
  const Bins bins = Families({0, 0, 1, 1});
  Config config = TierConfig(2, 3);
  config.attn_mask = "feature_local";

  // Third token: the missing token {0}, which attends to all and is attended by all.
  TokenPlan plan = Plan(bins, config, {0.5, 0, 0, 0});
  ASSERT_EQ(plan.token_types[2], TokenType::kMissing);
  EXPECT_EQ(plan.token_mask, (std::vector<std::uint32_t>{0b101, 0b110, 0b111}));

  // Third token: the whole set, which shares features with both clusters.
  config.missing_token = "off";
  plan = Plan(bins, config, {0.5, 0, 0, 0});
  EXPECT_EQ(plan.token_mask, (std::vector<std::uint32_t>{0b101, 0b110, 0b111}));

  // Clusters {0} and {1} and the categorical token {2, 3}: no token shares a feature with
  // another, so each attends only to itself.
  const std::vector<bool> categorical = {false, false, true, true};
  plan = Plan(bins, config, {}, categorical);
  ASSERT_EQ(plan.token_features, (Features{{0}, {1}, {2, 3}}));
  EXPECT_EQ(plan.token_mask, (std::vector<std::uint32_t>{0b001, 0b010, 0b100}));

  // Tier 1 or the full mask: every token attends to every token.
  config.tier = 1;
  EXPECT_EQ(Plan(bins, config, {}, categorical).token_mask, std::vector<std::uint32_t>(3, 0b111));
  config.tier = 3;
  config.attn_mask = "full";
  EXPECT_EQ(Plan(bins, config, {}, categorical).token_mask, std::vector<std::uint32_t>(3, 0b111));
}

TEST(TokenPlanTest, UnvalidatedParametersStayInRange) {
  const Bins bins = Families({0, 1, 2, 3});
  struct Case {
    int num_tokens;
    double fraction;
    int expected_tokens;
    std::size_t subset_size;
  };
  for (const Case& c : {Case{0, 0.7, 1, 0}, Case{-4, 0.7, 1, 0}, Case{40, 0.7, 16, 2},
                        Case{16, 0.01, 16, 1}, Case{16, 1.0, 16, 4}, Case{16, 3.0, 16, 4}}) {
    Config config = TierConfig(2, c.num_tokens);
    config.token_feature_fraction = c.fraction;
    const TokenPlan plan = Plan(bins, config);
    EXPECT_EQ(plan.num_tokens, c.expected_tokens) << c.num_tokens;
    EXPECT_EQ(plan.token_mask.size(), static_cast<std::size_t>(c.expected_tokens));
    if (c.subset_size > 0) {
      EXPECT_EQ(plan.token_features.back().size(), c.subset_size) << c.fraction;
    }
  }
}

TEST(TokenPlanTest, NoFeaturesGiveOneEmptyToken) {
  const TokenPlan plan = Plan({}, TierConfig(2, 8));
  EXPECT_EQ(plan.num_tokens, 1);
  EXPECT_EQ(plan.token_features, (Features{{}}));
  EXPECT_EQ(plan.token_mask, std::vector<std::uint32_t>{1});
}

}  // namespace
}  // namespace tarnlight
