// The single parameter record of the library. Every trainable component reads the fields it
// needs from a Config; FromMap parses a string map into one, Validate checks it once when a
// Booster is built.
//
// TARNLIGHT_CONFIG_PARAMETERS is the one parameter table: it declares the Config fields below
// and drives parsing (FromMap), the simple range rules of Validate, the model-file header, the
// Python Config and estimators, and the generated docs/parameters.md. Each row is
//
//   X(type, name, default, aliases, range, header, description)
//
// - aliases: other keys for the same field, separated by blanks. An alias is read after its
//   key, so when both are given the alias wins.
// - range: the rule Validate checks, as messages and the parameter page state it: an interval
//   "[a, b]", "(a, b]", "[a, b)", "(a, b)", ">= a" or "> a"; for strings the allowed values
//   "'x' or 'y'". A "tier N: " prefix checks the rule only at that tier; text after the rule
//   is a note shown with it, and the note "(finite)" also rejects infinities and NaN. Empty:
//   no range rule (rules that involve several fields are written out in Validate).
// - header: position of the key in a boosted model file's header (1, 2, ...); 0 when the
//   model file does not store it.
// The rows declare the fields in this order; adding a parameter is adding a row.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tarnlight {

// Fixed upper limits of the attention stage (the ranges of num_tokens, num_heads and d_attn).
constexpr int kMaxTokens = 16;
constexpr int kMaxHeads = 4;
constexpr int kMaxDAttn = 8;

// clang-format off
#define TARNLIGHT_CONFIG_PARAMETERS(X)                                                             \
  X(std::string, objective, "", "", "", 1,                                                         \
    "loss to optimise: regression (mse), huber, quantile, mae, binary, multiclass or "             \
    "lambdarank; must be set")                                                                     \
  X(int, num_class, 1, "", ">= 1", 2, "number of classes of the multiclass objective")             \
  X(int, num_iterations, 1000, "n_estimators", ">= 1", 0, "number of boosting iterations")         \
  X(double, learning_rate, 0.05, "lr", "(0, 1]", 9, "shrinkage of each iteration's output")        \
  X(int, tier, 2, "", "", 3,                                                                       \
    "machinery level: 0 plain boosted trees, 1 readout attention, 2 adds token "                   \
    "self-attention, 3 adds cross-sample row attention, 5 in-context transformer")                 \
  X(int, num_tokens, 8, "", "[1, 16]", 4, "number of tokens (feature groups) per block")           \
  X(int, num_heads, 2, "", "[1, 4]", 5, "number of attention heads")                               \
  X(std::string, attention_mode, "qk_leaf", "", "'qk_leaf' or 'score_tree'", 7,                    \
    "readout logits from query and key vectors per leaf, or from a score per leaf")                \
  X(int, d_attn, 4, "", "[1, 8]", 6, "width of the attention queries and keys")                    \
  X(double, eta_attn, 0.5, "", "[0, 1]", 8, "weight of the token self-attention mixing")           \
  X(std::string, attn_mask, "full", "", "'full' or 'feature_local'", 0,                            \
    "which tokens a token attends to in self-attention")                                           \
  X(int, token_num_leaves, 31, "", "[2, 64]", 0, "leaves of each token tree")                      \
  X(int, gate_num_leaves, 31, "", "[2, 64]", 0, "leaves of the gate tree")                         \
  X(double, token_feature_fraction, 0.7, "", "(0, 1]", 0,                                          \
    "share of all features in each random-subset token")                                           \
  X(std::string, token_plan, "auto", "", "", 0, "token planning method; only auto exists")         \
  X(std::string, missing_token, "auto", "", "", 0,                                                 \
    "token of the missing-value indicators: off disables it, any other value enables it")          \
  X(bool, prev_score_token, false, "", "", 0,                                                      \
    "kept with the configuration; training does not read it")                                      \
  X(int, inner_refit_steps, 2, "", "[1, 3]", 0, "refit passes per block")                          \
  X(int, min_data_in_leaf, 20, "min_child_samples", "", 0, "minimum rows per tree leaf")           \
  X(int, max_depth, -1, "", "", 0, "tree depth limit: -1 for unlimited, otherwise >= 1")           \
  X(double, min_sum_hessian_in_leaf, 0.001, "min_child_weight", ">= 0", 0,                         \
    "minimum Hessian sum per tree leaf")                                                           \
  X(double, huber_alpha, 0.9, "", "(0, 1]", 0, "parameter of the huber objective")                 \
  X(double, quantile_alpha, 0.5, "alpha", "(0, 1)", 0, "target quantile of the quantile loss")     \
  X(double, lambda_l1, 0.0, "reg_alpha", ">= 0", 0, "L1 penalty on leaf values")                   \
  X(double, lambda_v, 1.0, "reg_lambda", ">= 0", 0, "L2 penalty on leaf values")                   \
  X(double, lambda_q, 0.1, "", ">= 0", 0, "refit penalty on the attention queries")                \
  X(double, lambda_k, 0.1, "", ">= 0", 0, "refit penalty on the attention keys")                   \
  X(double, lambda_z, 0.1, "", ">= 0", 0, "refit penalty on the attention biases")                 \
  X(double, lambda_ent, 0.001, "", ">= 0", 0, "refit penalty on the attention entropy")            \
  X(double, lambda_div, 0.001, "", ">= 0", 0, "diversity penalty between attention heads")         \
  X(double, min_gain_to_split, 0.0, "", "", 0, "minimum gain of a split")                          \
  X(int, max_cat_one_vs_rest, 4, "", ">= 0", 0,                                                    \
    "categorical features with at most this many categories in a node split one category "         \
    "against the rest; others split a set of categories against the rest")                         \
  X(int, min_data_per_category, 5, "", ">= 1", 0,                                                  \
    "rows a category needs in a node to be placed in a set-against-rest categorical split")        \
  X(int, max_cat_left, 32, "", "[1, 63]", 0,                                                       \
    "most categories a categorical split sends to the left child")                                 \
  X(double, cat_smooth, 10.0, "", ">= 0", 0,                                                       \
    "Hessian added to each category when categories are ordered by gradient over Hessian")         \
  X(double, cat_l2, 1.0, "", ">= 0", 0,                                                            \
    "L2 penalty added to lambda_v in the gain of set-against-rest categorical splits")             \
  X(double, h_min, 1e-6, "", "", 0, "floor of Hessians and of leaf Hessian sums")                  \
  X(double, eps_damping, 1e-6, "", "", 0, "damping constant of the block fit and refit")           \
  X(int, max_bin, 255, "", "[2, 256]", 0, "maximum bins per feature")                              \
  X(double, bagging_fraction, 1.0, "subsample", "(0, 1]", 0, "share of rows sampled per bag")      \
  X(int, bagging_freq, 0, "", "", 0,                                                               \
    "iterations between row resamplings; values below 1 resample every iteration")                 \
  X(double, feature_fraction, 1.0, "colsample_bytree", "(0, 1]", 0,                                \
    "share of features sampled per iteration")                                                     \
  X(bool, quantized_gradients, false, "", "", 0,                                                   \
    "grow trees on gradients and Hessians rounded at random to a few integer levels per tree, "    \
    "with integer histograms; leaf values are still fitted on the unrounded gradients; tier 5 "    \
    "refuses it")                                                                                  \
  X(int, quantized_gradient_bits, 4, "", "[2, 16]", 0,                                             \
    "levels of quantized_gradients: gradients in [-(2^(b-1) - 1), 2^(b-1) - 1], Hessians in "      \
    "[0, 2^b - 1]")                                                                                \
  X(int, early_stopping_rounds, 0, "", "", 0,                                                      \
    "stop after this many iterations without a better validation metric; 0 = off")                 \
  X(double, sigma_rank, 1.0, "", "", 0, "sigmoid scale of the lambdarank objective")               \
  X(int, ndcg_truncation, 10, "", "", 0, "NDCG cut-off k of the lambdarank objective and metric")  \
  X(int, max_pairs_per_group, 0, "", "", 0, "lambdarank pairs per query group; 0 = all pairs")     \
  X(int, num_threads, 0, "", "", 0, "worker threads; 0 = the OpenMP default")                      \
  X(std::uint64_t, seed, 0, "", "", 0, "seed of every pseudo-random choice")                       \
  X(bool, force_deterministic, true, "", "", 0,                                                    \
    "kept with the configuration; results are deterministic whatever its value")                   \
  X(int, attn_warmup, 10, "", "", 0, "iterations of uniform attention at the start")               \
  X(double, beta_ls, 0.5, "", "", 0, "step shrink factor of the refit line search")                \
  X(int, max_backtrack, 5, "", "", 0, "shortened steps the refit line search tries")               \
  X(int, row_context_size, 1024, "", "tier 3: >= 1", 0, "context rows of cross-sample attention")  \
  X(double, row_tau, 1.0, "", "tier 3: >= 1e-6 (finite)", 0,                                       \
    "temperature of cross-sample attention")                                                       \
  X(double, attn_step_clip, 1.0, "", ">= 0 (0 = off)", 0, "clip of the attention refit step")      \
  X(double, beta_uniform_mix, 0.1, "", "[0, 1]", 0,                                                \
    "weight of uniform attention mixed into the token tree targets")                               \
  X(int, icl_d_model, 64, "", "tier 5: [8, 256] and divisible by icl_heads", 0,                    \
    "tier 5 model width")                                                                          \
  X(int, icl_row_dim, 128, "", "tier 5: [8, 512] and divisible by icl_heads", 0,                   \
    "tier 5 row embedding width")                                                                  \
  X(int, icl_grid_layers, 3, "", "tier 5: [1, 8]", 0, "tier 5 grid layers")                        \
  X(int, icl_icl_layers, 4, "", "tier 5: [1, 12]", 0, "tier 5 in-context layers")                  \
  X(int, icl_heads, 4, "", "tier 5: [1, 8]", 0, "tier 5 attention heads")                          \
  X(int, icl_ffn_mult, 2, "", "tier 5: [1, 4]", 0, "tier 5 feed-forward width multiplier")         \
  X(int, icl_cls_queries, 4, "", "tier 5: [1, 16]", 0, "tier 5 class queries")                     \
  X(int, context_size, 2048, "", "tier 5: [8, 65536]", 0, "tier 5 context rows")                   \
  X(int, icl_episode_rows, 1024, "", "tier 5: >= 8", 0, "tier 5 rows per training episode")        \
  X(double, icl_query_fraction, 0.25, "", "tier 5: (0, 0.5]", 0,                                   \
    "tier 5 share of query rows in an episode")                                                    \
  X(int, icl_epochs, 30, "", "tier 5: >= 1", 0, "tier 5 training epochs")                          \
  X(int, icl_max_steps, 0, "", "tier 5: >= 0", 0,                                                  \
    "tier 5 step budget: training ends with the epoch that reaches this many optimiser steps "     \
    "(the learning-rate schedule spans those epochs); 0 = no cap")                                 \
  X(double, icl_lr, 0.0003, "", "tier 5: > 0", 0, "tier 5 learning rate")                          \
  X(double, icl_weight_decay, 0.01, "", "", 0, "tier 5 weight decay")                              \
  X(double, icl_warmup_frac, 0.05, "", "tier 5: [0, 0.5]", 0,                                      \
    "tier 5 share of the schedule spent warming up")                                               \
  X(double, icl_grad_clip, 1.0, "", "tier 5: > 0", 0, "tier 5 gradient norm clip")                 \
  X(double, icl_dropout, 0.1, "", "tier 5: [0, 0.5)", 0, "tier 5 dropout rate")                     \
  X(double, icl_holdout_fraction, 0.1, "", "tier 5: [0, 0.5]", 0,                                  \
    "tier 5 share of training rows held out for early stopping when no validation set is given; "  \
    "0 = none")                                                                                    \
  X(int, icl_patience, 5, "", "tier 5: >= 0", 0,                                                   \
    "tier 5 epochs without a better validation or held-out metric before training stops "          \
    "(early_stopping_rounds wins when set); 0 = never stop")
// clang-format on

// What FromMap does with a key that names no parameter.
enum class UnknownKeys {
  kWarn,    // one WARN line per key, with the closest known key when one is near
  kIgnore,  // nothing (for a second parse of a map that was already checked)
};

struct Config {
#define TARNLIGHT_CONFIG_FIELD(type, name, default_value, aliases, range, header, description) \
  type name = default_value;
  TARNLIGHT_CONFIG_PARAMETERS(TARNLIGHT_CONFIG_FIELD)
#undef TARNLIGHT_CONFIG_FIELD

  // Starts from the defaults and overwrites every field whose key or alias is present; an
  // alias is read after its key, so it wins. A value that does not parse as the field's type
  // throws ConfigError naming the key and the value ("num_iterations: 'abc' is not an
  // integer"); trailing characters are an error. Booleans are true/false or 1/0 in any case.
  // Strings are taken verbatim. Unknown keys are handled as `unknown` says, once the whole map
  // has parsed.
  static Config FromMap(const std::map<std::string, std::string>& params,
                        UnknownKeys unknown = UnknownKeys::kWarn);

  // Throws ConfigError for the first violated rule; writes cost warnings and notes.
  void Validate() const;
};

}  // namespace tarnlight
