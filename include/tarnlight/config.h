// The single parameter record of the library. Every trainable component reads the fields it
// needs from a Config; FromMap parses a string map into one, Validate checks it once when a
// Booster is built.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tarnlight {

// Fixed upper limits of the attention stage.
constexpr int kMaxTokens = 16;
constexpr int kMaxHeads = 4;
constexpr int kMaxDAttn = 8;

struct Config {
  std::string objective;
  int num_class = 1;
  int num_iterations = 1000;
  double learning_rate = 0.05;
  int tier = 2;
  int num_tokens = 8;
  int num_heads = 2;
  std::string attention_mode = "qk_leaf";
  int d_attn = 4;
  double eta_attn = 0.5;
  std::string attn_mask = "full";
  int token_num_leaves = 31;
  int gate_num_leaves = 31;
  double token_feature_fraction = 0.7;
  std::string token_plan = "auto";
  std::string missing_token = "auto";
  bool prev_score_token = false;
  int inner_refit_steps = 2;
  int min_data_in_leaf = 20;
  int max_depth = -1;
  double min_sum_hessian_in_leaf = 0.001;
  double huber_alpha = 0.9;
  double quantile_alpha = 0.5;
  double lambda_l1 = 0.0;
  double lambda_v = 1.0;
  double lambda_q = 0.1;
  double lambda_k = 0.1;
  double lambda_z = 0.1;
  double lambda_ent = 0.001;
  double lambda_div = 0.001;
  double min_gain_to_split = 0.0;
  double h_min = 1e-6;
  double eps_damping = 1e-6;
  int max_bin = 255;
  double bagging_fraction = 1.0;
  int bagging_freq = 0;
  double feature_fraction = 1.0;
  int early_stopping_rounds = 0;
  double sigma_rank = 1.0;
  int ndcg_truncation = 10;
  int max_pairs_per_group = 0;
  int num_threads = 0;
  std::uint64_t seed = 0;
  bool force_deterministic = true;
  int attn_warmup = 10;
  double beta_ls = 0.5;
  int max_backtrack = 5;
  int row_context_size = 1024;
  double row_tau = 1.0;
  double attn_step_clip = 1.0;
  double beta_uniform_mix = 0.1;
  int icl_d_model = 64;
  int icl_row_dim = 128;
  int icl_grid_layers = 3;
  int icl_icl_layers = 4;
  int icl_heads = 4;
  int icl_ffn_mult = 2;
  int icl_cls_queries = 4;
  int context_size = 2048;
  int icl_episode_rows = 1024;
  double icl_query_fraction = 0.25;
  int icl_epochs = 30;
  double icl_lr = 0.0003;
  double icl_weight_decay = 0.01;
  double icl_warmup_frac = 0.05;
  double icl_grad_clip = 1.0;
  double icl_dropout = 0.1;

  // Starts from the defaults and overwrites every field whose key or alias is present; an
  // alias is read after its key, so it wins. Unknown keys are ignored. A value that does not
  // convert throws std::invalid_argument / std::out_of_range with "stoi", "stod" or "stoull".
  static Config FromMap(const std::map<std::string, std::string>& params);

  // Throws ConfigError for the first violated rule; writes cost warnings and notes.
  void Validate() const;
};

}  // namespace tarnlight
