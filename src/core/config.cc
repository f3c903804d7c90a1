// Config parsing (FromMap) and validation (Validate), both driven by the parameter table; the
// rules that involve several fields or a tier are written out here.
#include "tarnlight/config.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "tarnlight/errors.h"
#include "tarnlight/log.h"
#include "tarnlight/parameters.h"

namespace tarnlight {

namespace {

using ParamMap = std::map<std::string, std::string>;

// Checks the table's range rules that apply only at `tier` (-1: the rules of every tier).
void CheckRanges(const Config& c, int tier) {
  for (const ParamSpec& spec : ParameterTable()) {
    if (spec.has_range && spec.range.tier == tier) CheckRange(c, spec);
  }
}

// A NaN passes every comparison of a range rule unnoticed and then spreads through training,
// so every real parameter, with or without a range, must be a number.
void CheckNotNaN(const Config& c) {
  for (const ParamSpec& spec : ParameterTable()) {
    const auto* member = std::get_if<double Config::*>(&spec.field);
    if (member != nullptr && std::isnan(c.**member)) {
      throw ConfigError(spec.name + " is NaN; it must be a number");
    }
  }
}

void WarnUnknownKey(const std::string& key) {
  const std::string closest = ClosestParameterName(key);
  if (closest.empty()) {
    Log(LogLevel::WARN, "Unknown parameter %s", key.c_str());
  } else {
    Log(LogLevel::WARN, "Unknown parameter %s (did you mean %s?)", key.c_str(), closest.c_str());
  }
}

void ValidateTier3(const Config& c) {
  if (c.objective == "lambdarank") {
    throw ConfigError(
        "tier=3 (cross-sample) does not support lambdarank: row attention would attend across "
        "the documents of different queries");
  }
  CheckRanges(c, 3);
  if (static_cast<double>(c.num_iterations) * static_cast<double>(c.row_context_size) > 2e8) {
    Log(LogLevel::WARN,
        "tier=3: row_context_size(%d) x num_iterations(%d) is large \xE2\x80\x94 cross-sample "
        "mixing cost is O(N x row_context_size) per block. Consider a smaller "
        "row_context_size for large N/num_iterations.",
        c.row_context_size, c.num_iterations);
  }
}

void ValidateTier5(const Config& c) {
  if (c.objective == "lambdarank") {
    throw ConfigError(
        "tier=5 (beta) does not support lambdarank: row-wise attention would attend across "
        "the documents of different queries");
  }
  CheckRanges(c, 5);
  // The ranges above hold icl_heads in [1, 8], so the remainders are defined.
  if (c.icl_d_model % c.icl_heads != 0) {
    throw ConfigError("icl_d_model must be in [8, 256] and divisible by icl_heads");
  }
  if (c.icl_row_dim % c.icl_heads != 0) {
    throw ConfigError("icl_row_dim must be in [8, 512] and divisible by icl_heads");
  }
  Log(LogLevel::INFO,
      "tier=5 (beta): ICL engine \xE2\x80\x94 GBDT/attention parameters (num_iterations, "
      "num_tokens, ...) are ignored");
}

// Bytes of lookup tables a run's model allocates, in MB rounded down: prediction keeps every
// block's readout table (H * T * G * L floats), while the self-attention table
// ((T * L)^2 floats per head) is built for one block at a time when training scores it.
std::int64_t EstimateLutMegabytes(const Config& c) {
  const bool plain = c.tier == 0;  // one token and one head whatever the keys say
  const std::int64_t heads = plain ? 1 : c.num_heads, tokens = plain ? 1 : c.num_tokens,
                     gate = c.gate_num_leaves, leaves = c.token_num_leaves,
                     iterations = c.num_iterations;
  std::int64_t bytes = 4 * heads * gate * tokens * leaves * iterations;
  if (c.tier >= 2) bytes += 4 * heads * (tokens * leaves) * (tokens * leaves);
  return bytes / (std::int64_t{1} << 20);
}

}  // namespace

Config Config::FromMap(const ParamMap& params, UnknownKeys unknown) {
  Config c;
  for (const ParamSpec& spec : ParameterTable()) {
    // The key first, then its aliases, so that an alias wins.
    auto it = params.find(spec.name);
    if (it != params.end()) SetParameter(c, spec, it->first, it->second);
    for (const std::string& alias : spec.aliases) {
      it = params.find(alias);
      if (it != params.end()) SetParameter(c, spec, it->first, it->second);
    }
  }
  if (unknown == UnknownKeys::kWarn) {
    for (const auto& entry : params) {
      if (FindParameter(entry.first) == nullptr) WarnUnknownKey(entry.first);
    }
  }
  return c;
}

void Config::Validate() const {
  const Config& c = *this;
  if (c.objective.empty()) throw ConfigError("objective must be set");
  CheckNotNaN(c);
  if ((c.objective == "multiclass" || c.objective == "softmax") && c.num_class < 2) {
    throw ConfigError("objective=" + c.objective +
                      " needs num_class, the number of classes (2 or more); num_class is " +
                      std::to_string(c.num_class));
  }
  if (c.tier < 0 || (c.tier > 3 && c.tier != 5)) {
    throw ConfigError("tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)");
  }
  if (c.tier == 3) ValidateTier3(c);
  if (c.tier == 5) ValidateTier5(c);
  CheckRanges(c, -1);
  if (c.max_depth == 0 || c.max_depth < -1) {
    throw ConfigError("max_depth must be -1 (unlimited) or >= 1");
  }
  if (c.token_plan != "auto") {
    throw ConfigError("token_plan='" + c.token_plan +
                      "' is not supported (only 'auto' is implemented)");
  }
  if (c.quantized_gradients && c.tier == 5) {
    throw ConfigError("quantized_gradients applies to tree tiers 0-3; tier 5 grows no trees");
  }
  if (c.tier == 0) {
    Log(LogLevel::INFO,
        "tier=0: degenerate plain gradient-boosted-tree mode (one token, one head, uniform "
        "attention)");
  }
  if (c.tier != 5) {
    const std::int64_t megabytes = EstimateLutMegabytes(c);
    if (megabytes > 512) {
      Log(LogLevel::WARN,
          "Estimated LUT memory ~%zu MB > 512 MB. Consider feature_local mask or smaller L, P.",
          static_cast<std::size_t>(megabytes));
    }
  }
}

}  // namespace tarnlight
