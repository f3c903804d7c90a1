// The grouping of features into tokens: which features each token's tree may use, what kind of
// token it is, and which tokens may attend to which under the "feature_local" mask.
#pragma once

#include <cstdint>
#include <vector>

#include "tarnlight/config.h"

namespace tarnlight {

enum class TokenType : std::int32_t {
  kFeatureGroup = 0,  // correlation cluster, categorical token, or the degenerate single token
  kFeatureSet = 1,    // the whole feature set or a random feature subset
  kMissing = 2,       // the token of frequently missing features
};

struct TokenPlan {
  std::int32_t num_tokens = 0;
  std::vector<std::vector<std::int32_t>> token_features;  // ascending within each token
  std::vector<TokenType> token_types;
  std::vector<std::uint32_t> token_mask;  // bit k of token q: q may attend to k
};

class TokenPlanner {
 public:
  // bins: feature-major bins (bins[f][i]); is_categorical and missing_rate have F entries.
  static TokenPlan Build(const std::vector<std::vector<std::uint8_t>>& bins, std::int32_t n,
                         std::int32_t f, const Config& config,
                         const std::vector<bool>& is_categorical,
                         const std::vector<double>& missing_rate);
};

}  // namespace tarnlight
