// Config parsing (FromMap) and validation (Validate).
#include "tarnlight/config.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "tarnlight/errors.h"
#include "tarnlight/log.h"

namespace tarnlight {

namespace {

using ParamMap = std::map<std::string, std::string>;

// Each reader overwrites `field` when `key` is present. The standard conversions throw
// std::invalid_argument / std::out_of_range carrying "stoi", "stod" or "stoull".
void ReadInt(const ParamMap& params, const char* key, int* field) {
  auto it = params.find(key);
  if (it != params.end()) *field = std::stoi(it->second);
}

void ReadDouble(const ParamMap& params, const char* key, double* field) {
  auto it = params.find(key);
  if (it != params.end()) *field = std::stod(it->second);
}

void ReadString(const ParamMap& params, const char* key, std::string* field) {
  auto it = params.find(key);
  if (it != params.end()) *field = it->second;
}

void ReadFlag(const ParamMap& params, const char* key, bool* field) {
  auto it = params.find(key);
  if (it != params.end()) *field = it->second == "true" || it->second == "1";
}

void ReadSeed(const ParamMap& params, const char* key, std::uint64_t* field) {
  auto it = params.find(key);
  if (it != params.end()) *field = std::stoull(it->second);
}

void ValidateTier3(const Config& c) {
  if (c.objective == "lambdarank") {
    throw ConfigError(
        "tier=3 (cross-sample) does not support lambdarank: row attention would attend across "
        "documents, violating the candidate-set leak invariant I5");
  }
  if (c.row_context_size < 1) throw ConfigError("row_context_size must be >= 1");
  if (!(c.row_tau >= 1e-6) || std::isinf(c.row_tau)) {
    throw ConfigError("row_tau must be >= 1e-6 (finite)");
  }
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
        "documents, violating the candidate-set leak invariant I5-\xCE\xB2 (T27)");
  }
  if (c.icl_heads < 1 || c.icl_heads > 8) throw ConfigError("icl_heads must be in [1, 8]");
  if (c.icl_d_model < 8 || c.icl_d_model > 256 || c.icl_d_model % c.icl_heads != 0) {
    throw ConfigError("icl_d_model must be in [8, 256] and divisible by icl_heads");
  }
  if (c.icl_row_dim < 8 || c.icl_row_dim > 512 || c.icl_row_dim % c.icl_heads != 0) {
    throw ConfigError("icl_row_dim must be in [8, 512] and divisible by icl_heads");
  }
  if (c.icl_grid_layers < 1 || c.icl_grid_layers > 8) {
    throw ConfigError("icl_grid_layers must be in [1, 8]");
  }
  if (c.icl_icl_layers < 1 || c.icl_icl_layers > 12) {
    throw ConfigError("icl_icl_layers must be in [1, 12]");
  }
  if (c.icl_ffn_mult < 1 || c.icl_ffn_mult > 4) throw ConfigError("icl_ffn_mult must be in [1, 4]");
  if (c.icl_cls_queries < 1 || c.icl_cls_queries > 16) {
    throw ConfigError("icl_cls_queries must be in [1, 16]");
  }
  if (c.context_size < 8 || c.context_size > 65536) {
    throw ConfigError("context_size must be in [8, 65536]");
  }
  if (c.icl_episode_rows < 8) throw ConfigError("icl_episode_rows must be >= 8");
  if (c.icl_query_fraction <= 0 || c.icl_query_fraction > 0.5) {
    throw ConfigError("icl_query_fraction must be in (0, 0.5]");
  }
  if (c.icl_epochs < 1) throw ConfigError("icl_epochs must be >= 1");
  if (c.icl_lr <= 0) throw ConfigError("icl_lr must be > 0");
  if (c.icl_dropout < 0 || c.icl_dropout >= 0.5) throw ConfigError("icl_dropout must be in [0, 0.5)");
  if (c.icl_grad_clip <= 0) throw ConfigError("icl_grad_clip must be > 0");
  if (c.icl_warmup_frac < 0 || c.icl_warmup_frac > 0.5) {
    throw ConfigError("icl_warmup_frac must be in [0, 0.5]");
  }
  Log(LogLevel::INFO,
      "tier=5 (beta): ICL engine \xE2\x80\x94 GBDT/attention parameters (num_iterations, "
      "num_tokens, ...) are ignored");
}

// Bytes of lookup tables the blocks of a run will hold, in MB rounded down.
std::int64_t EstimateLutMegabytes(const Config& c) {
  const std::int64_t heads = c.num_heads, gate = c.gate_num_leaves, tokens = c.num_tokens,
                     leaves = c.token_num_leaves, iterations = c.num_iterations;
  std::int64_t per_block = 4 * heads * gate * tokens * leaves;
  if (c.tier >= 2) per_block += 4 * heads * (tokens * leaves) * (tokens * leaves);
  return per_block * iterations / (std::int64_t{1} << 20);
}

}  // namespace

Config Config::FromMap(const ParamMap& params) {
  Config c;
  ReadString(params, "objective", &c.objective);
  ReadInt(params, "num_class", &c.num_class);
  ReadInt(params, "num_iterations", &c.num_iterations);
  ReadDouble(params, "learning_rate", &c.learning_rate);
  ReadInt(params, "tier", &c.tier);
  ReadInt(params, "num_tokens", &c.num_tokens);
  ReadInt(params, "num_heads", &c.num_heads);
  ReadString(params, "attention_mode", &c.attention_mode);
  ReadInt(params, "d_attn", &c.d_attn);
  ReadDouble(params, "eta_attn", &c.eta_attn);
  ReadString(params, "attn_mask", &c.attn_mask);
  ReadInt(params, "token_num_leaves", &c.token_num_leaves);
  ReadInt(params, "gate_num_leaves", &c.gate_num_leaves);
  ReadDouble(params, "token_feature_fraction", &c.token_feature_fraction);
  ReadString(params, "token_plan", &c.token_plan);
  ReadString(params, "missing_token", &c.missing_token);
  ReadFlag(params, "prev_score_token", &c.prev_score_token);
  ReadInt(params, "inner_refit_steps", &c.inner_refit_steps);
  ReadInt(params, "min_data_in_leaf", &c.min_data_in_leaf);
  ReadInt(params, "min_child_samples", &c.min_data_in_leaf);
  ReadInt(params, "max_depth", &c.max_depth);
  ReadDouble(params, "min_sum_hessian_in_leaf", &c.min_sum_hessian_in_leaf);
  ReadDouble(params, "min_child_weight", &c.min_sum_hessian_in_leaf);
  ReadDouble(params, "huber_alpha", &c.huber_alpha);
  ReadDouble(params, "quantile_alpha", &c.quantile_alpha);
  ReadDouble(params, "alpha", &c.quantile_alpha);
  ReadDouble(params, "lambda_l1", &c.lambda_l1);
  ReadDouble(params, "reg_alpha", &c.lambda_l1);
  ReadDouble(params, "lambda_v", &c.lambda_v);
  ReadDouble(params, "reg_lambda", &c.lambda_v);
  ReadDouble(params, "lambda_q", &c.lambda_q);
  ReadDouble(params, "lambda_k", &c.lambda_k);
  ReadDouble(params, "lambda_z", &c.lambda_z);
  ReadDouble(params, "lambda_ent", &c.lambda_ent);
  ReadDouble(params, "lambda_div", &c.lambda_div);
  ReadDouble(params, "min_gain_to_split", &c.min_gain_to_split);
  ReadDouble(params, "h_min", &c.h_min);
  ReadDouble(params, "eps_damping", &c.eps_damping);
  ReadInt(params, "max_bin", &c.max_bin);
  ReadDouble(params, "bagging_fraction", &c.bagging_fraction);
  ReadDouble(params, "subsample", &c.bagging_fraction);
  ReadInt(params, "bagging_freq", &c.bagging_freq);
  ReadDouble(params, "feature_fraction", &c.feature_fraction);
  ReadDouble(params, "colsample_bytree", &c.feature_fraction);
  ReadInt(params, "early_stopping_rounds", &c.early_stopping_rounds);
  ReadDouble(params, "sigma_rank", &c.sigma_rank);
  ReadInt(params, "ndcg_truncation", &c.ndcg_truncation);
  ReadInt(params, "max_pairs_per_group", &c.max_pairs_per_group);
  ReadInt(params, "num_threads", &c.num_threads);
  ReadSeed(params, "seed", &c.seed);
  ReadFlag(params, "force_deterministic", &c.force_deterministic);
  ReadInt(params, "attn_warmup", &c.attn_warmup);
  ReadDouble(params, "beta_ls", &c.beta_ls);
  ReadInt(params, "max_backtrack", &c.max_backtrack);
  ReadInt(params, "row_context_size", &c.row_context_size);
  ReadDouble(params, "row_tau", &c.row_tau);
  ReadDouble(params, "attn_step_clip", &c.attn_step_clip);
  ReadDouble(params, "beta_uniform_mix", &c.beta_uniform_mix);
  ReadInt(params, "icl_d_model", &c.icl_d_model);
  ReadInt(params, "icl_row_dim", &c.icl_row_dim);
  ReadInt(params, "icl_grid_layers", &c.icl_grid_layers);
  ReadInt(params, "icl_icl_layers", &c.icl_icl_layers);
  ReadInt(params, "icl_heads", &c.icl_heads);
  ReadInt(params, "icl_ffn_mult", &c.icl_ffn_mult);
  ReadInt(params, "icl_cls_queries", &c.icl_cls_queries);
  ReadInt(params, "context_size", &c.context_size);
  ReadInt(params, "icl_episode_rows", &c.icl_episode_rows);
  ReadDouble(params, "icl_query_fraction", &c.icl_query_fraction);
  ReadInt(params, "icl_epochs", &c.icl_epochs);
  ReadDouble(params, "icl_lr", &c.icl_lr);
  ReadDouble(params, "icl_weight_decay", &c.icl_weight_decay);
  ReadDouble(params, "icl_warmup_frac", &c.icl_warmup_frac);
  ReadDouble(params, "icl_grad_clip", &c.icl_grad_clip);
  ReadDouble(params, "icl_dropout", &c.icl_dropout);
  // These two aliases are read last of all.
  ReadInt(params, "n_estimators", &c.num_iterations);
  ReadDouble(params, "lr", &c.learning_rate);
  return c;
}

void Config::Validate() const {
  const Config& c = *this;
  if (c.objective.empty()) throw ConfigError("objective must be set");
  if (c.num_iterations < 1) throw ConfigError("num_iterations must be >= 1");
  if (c.learning_rate <= 0 || c.learning_rate > 1) {
    throw ConfigError("learning_rate must be in (0, 1]");
  }
  if (c.tier < 0 || (c.tier > 3 && c.tier != 5)) {
    throw ConfigError("tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)");
  }
  if (c.tier == 3) ValidateTier3(c);
  if (c.tier == 5) ValidateTier5(c);
  if (c.num_tokens < 1 || c.num_tokens > kMaxTokens) {
    throw ConfigError("num_tokens must be in [1, " + std::to_string(kMaxTokens) + "]");
  }
  if (c.num_heads < 1 || c.num_heads > kMaxHeads) {
    throw ConfigError("num_heads must be in [1, " + std::to_string(kMaxHeads) + "]");
  }
  if (c.d_attn < 1 || c.d_attn > kMaxDAttn) {
    throw ConfigError("d_attn must be in [1, " + std::to_string(kMaxDAttn) + "]");
  }
  if (c.token_num_leaves < 2 || c.token_num_leaves > 64) {
    throw ConfigError("token_num_leaves must be in [2, 64]");
  }
  if (c.gate_num_leaves < 2 || c.gate_num_leaves > 64) {
    throw ConfigError("gate_num_leaves must be in [2, 64]");
  }
  if (c.max_bin < 2 || c.max_bin > 256) throw ConfigError("max_bin must be in [2, 256]");
  if (c.max_depth == 0 || c.max_depth < -1) {
    throw ConfigError("max_depth must be -1 (unlimited) or >= 1");
  }
  if (c.lambda_l1 < 0) throw ConfigError("lambda_l1/reg_alpha must be >= 0");
  if (c.min_sum_hessian_in_leaf < 0) {
    throw ConfigError("min_sum_hessian_in_leaf/min_child_weight must be >= 0");
  }
  if (c.huber_alpha <= 0 || c.huber_alpha > 1) throw ConfigError("huber_alpha must be in (0, 1]");
  if (c.quantile_alpha <= 0 || c.quantile_alpha >= 1) {
    throw ConfigError("quantile_alpha/alpha must be in (0, 1)");
  }
  if (c.attn_step_clip < 0) throw ConfigError("attn_step_clip must be >= 0 (0 = off)");
  if (c.beta_uniform_mix < 0 || c.beta_uniform_mix > 1) {
    throw ConfigError("beta_uniform_mix must be in [0, 1]");
  }
  if (c.inner_refit_steps < 1 || c.inner_refit_steps > 3) {
    throw ConfigError("inner_refit_steps must be in [1, 3]");
  }
  if (c.num_class < 1) throw ConfigError("num_class must be >= 1");
  if (c.bagging_fraction <= 0 || c.bagging_fraction > 1) {
    throw ConfigError("bagging_fraction/subsample must be in (0, 1]");
  }
  if (c.feature_fraction <= 0 || c.feature_fraction > 1) {
    throw ConfigError("feature_fraction/colsample_bytree must be in (0, 1]");
  }
  if (c.eta_attn < 0 || c.eta_attn > 1) throw ConfigError("eta_attn must be in [0, 1]");
  if (c.lambda_v < 0 || c.lambda_q < 0 || c.lambda_k < 0 || c.lambda_z < 0 ||
      c.lambda_ent < 0 || c.lambda_div < 0) {
    throw ConfigError("lambda_v/q/k/z/ent/div must be >= 0");
  }
  if (c.attention_mode != "qk_leaf" && c.attention_mode != "score_tree") {
    throw ConfigError("attention_mode must be 'qk_leaf' or 'score_tree'");
  }
  if (c.attn_mask != "full" && c.attn_mask != "feature_local") {
    throw ConfigError("attn_mask must be 'full' or 'feature_local'");
  }
  if (c.token_plan != "auto") {
    throw ConfigError("token_plan='" + c.token_plan +
                      "' is not supported (only 'auto' is implemented)");
  }
  if (c.token_feature_fraction <= 0 || c.token_feature_fraction > 1) {
    throw ConfigError("token_feature_fraction must be in (0, 1]");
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
