// Config parsing and validation: aliases, conversions and their errors, unknown-key warnings,
// every validation rule with its exact message, and the cost warnings.
#include "tarnlight/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "tarnlight/errors.h"
#include "tarnlight/parameters.h"

namespace tarnlight {
namespace {

using Params = std::map<std::string, std::string>;

// FromMap fills in a Config without validating it: the empty objective returned here is one that
// Validate rejects. The other checks pin default values that change for every caller if edited, so
// a new default has to be changed here as well.
TEST(ConfigFromMapTest, EmptyMapGivesDefaults) {
  const Config c = Config::FromMap({});
  EXPECT_EQ(c.objective, "");
  EXPECT_EQ(c.num_iterations, 1000);
  EXPECT_DOUBLE_EQ(c.learning_rate, 0.05);
  EXPECT_EQ(c.tier, 2);
  EXPECT_EQ(c.attention_mode, "qk_leaf");
  EXPECT_EQ(c.seed, 0u);
  EXPECT_TRUE(c.force_deterministic);
  EXPECT_DOUBLE_EQ(c.icl_dropout, 0.1);
}

// Each pair gives the main key and its alias different values and expects the alias's, so
// num_iterations=50 with n_estimators=70 yields 70. In the map's sorted order "lr" comes after
// "learning_rate" but "alpha" comes before "quantile_alpha", so a parser that simply let the first
// or the last entry win would fail on some of the pairs.
TEST(ConfigFromMapTest, AliasesWinWhateverTheInsertionOrder) {
  // std::map orders keys itself, so build the map both ways round to be explicit.
  Params forward{{"num_iterations", "50"},
                 {"n_estimators", "70"},
                 {"learning_rate", "0.1"},
                 {"lr", "0.2"},
                 {"bagging_fraction", "0.5"},
                 {"subsample", "0.8"},
                 {"min_data_in_leaf", "5"},
                 {"min_child_samples", "9"},
                 {"min_sum_hessian_in_leaf", "1"},
                 {"min_child_weight", "2"},
                 {"quantile_alpha", "0.3"},
                 {"alpha", "0.7"},
                 {"lambda_l1", "1"},
                 {"reg_alpha", "3"},
                 {"lambda_v", "1"},
                 {"reg_lambda", "4"},
                 {"feature_fraction", "0.5"},
                 {"colsample_bytree", "0.6"}};
  Params backward;
  for (auto it = forward.rbegin(); it != forward.rend(); ++it) backward.insert(*it);
  for (const Params& p : {forward, backward}) {
    const Config c = Config::FromMap(p);
    EXPECT_EQ(c.num_iterations, 70);
    EXPECT_DOUBLE_EQ(c.learning_rate, 0.2);
    EXPECT_DOUBLE_EQ(c.bagging_fraction, 0.8);
    EXPECT_EQ(c.min_data_in_leaf, 9);
    EXPECT_DOUBLE_EQ(c.min_sum_hessian_in_leaf, 2);
    EXPECT_DOUBLE_EQ(c.quantile_alpha, 0.7);
    EXPECT_DOUBLE_EQ(c.lambda_l1, 3);
    EXPECT_DOUBLE_EQ(c.lambda_v, 4);
    EXPECT_DOUBLE_EQ(c.feature_fraction, 0.6);
  }
}

// Numbers and booleans may have spaces around them, and booleans ignore case. A real value may be
// a hexadecimal float: 0x1p-2 is 1 * 2^-2 = 0.25.
TEST(ConfigFromMapTest, Conversions) {
  Config c = Config::FromMap({{"num_class", " 3 "},
                              {"max_depth", "-7"},
                              {"eta_attn", "0x1p-2"},
                              {"lambda_q", "1e3"},
                              {"seed", "18446744073709551615"},
                              {"force_deterministic", "False"},
                              {"prev_score_token", "TRUE"},
                              {"objective", " Binary "}});
  EXPECT_EQ(c.num_class, 3);
  EXPECT_EQ(c.max_depth, -7);
  EXPECT_DOUBLE_EQ(c.eta_attn, 0.25);
  EXPECT_DOUBLE_EQ(c.lambda_q, 1000.0);
  // 18446744073709551615 is 2^64 - 1, the largest seed. The next test feeds in the value one
  // higher and expects a range error.
  EXPECT_EQ(c.seed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(c.force_deterministic);
  EXPECT_TRUE(c.prev_score_token);
  EXPECT_EQ(c.objective, " Binary ");  // strings are taken verbatim
  // Infinity is a legal number to the parser. Validate is what turns it down, as the row_tau rows
  // of the rule table show.
  EXPECT_TRUE(std::isinf(Config::FromMap({{"row_tau", "inf"}}).row_tau));
  // 1e-400 is smaller than any positive double and becomes 0 without an error, whereas 1e999 in
  // the next test is an error. Validate would then refuse the resulting learning rate of 0.
  EXPECT_EQ(Config::FromMap({{"learning_rate", "1e-400"}}).learning_rate, 0.0);  // underflow
  // Only the first entry spells out std::pair; it fixes the element type that the bare braces
  // after it convert to. The default is true, so the "False" and "0" entries are the ones that
  // show the text was read.
  for (const auto& [text, value] :
       {std::pair{"true", true}, {"1", true}, {"False", false}, {"0", false}, {" true ", true}}) {
    EXPECT_EQ(Config::FromMap({{"force_deterministic", text}}).force_deterministic, value) << text;
  }
}

// The whole text must be consumed, so '5abc' fails although it starts with a number, and an
// integer key refuses '2.0' and '1e3' although both are whole values. The message names the key as
// the caller wrote it, hence "lr" and "n_estimators" rather than the main keys.
TEST(ConfigFromMapTest, ValuesThatDoNotParseNameTheKeyAndTheValue) {
  const std::pair<Params, std::string> cases[] = {
      {{{"num_iterations", "abc"}}, "num_iterations: 'abc' is not an integer"},
      {{{"num_iterations", "5abc"}}, "num_iterations: '5abc' is not an integer"},
      {{{"num_class", "x3"}}, "num_class: 'x3' is not an integer"},
      {{{"num_class", ""}}, "num_class: '' is not an integer"},
      {{{"tier", "2.0"}}, "tier: '2.0' is not an integer"},
      {{{"n_estimators", "1e3"}}, "n_estimators: '1e3' is not an integer"},
      {{{"num_class", "99999999999"}},
       "num_class: '99999999999' is out of range for a 32-bit integer"},
      {{{"learning_rate", "fast"}}, "learning_rate: 'fast' is not a number"},
      {{{"lr", "0.1x"}}, "lr: '0.1x' is not a number"},
      {{{"learning_rate", "1e999"}}, "learning_rate: '1e999' is out of range for a double"},
      {{{"seed", "abc"}}, "seed: 'abc' is not an integer"},
      {{{"seed", "-1"}}, "seed: '-1' is out of range for an unsigned 64-bit integer"},
      {{{"seed", "18446744073709551616"}},
       "seed: '18446744073709551616' is out of range for an unsigned 64-bit integer"},
      {{{"prev_score_token", "yes"}},
       "prev_score_token: 'yes' is not a boolean (use true/false or 1/0)"},
      {{{"force_deterministic", ""}},
       "force_deterministic: '' is not a boolean (use true/false or 1/0)"},
      // The error comes before, and instead of, the warning about the unknown key.
      {{{"lerning_rate", "0.1"}, {"tier", "two"}}, "tier: 'two' is not an integer"},
  };
  for (const auto& [params, message] : cases) {
    // Capturing starts outside the try block so that the check after it can close the capture
    // whether or not FromMap threw.
    testing::internal::CaptureStderr();
    try {
      Config::FromMap(params);
      // A non-fatal failure lets the loop go on to the capture check and the remaining cases.
      ADD_FAILURE() << "no error for " << params.begin()->second;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    // A failed parse must write nothing; in the last case this proves that the misspelt key is not
    // reported ahead of the error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// FromMap's log output for `params`.
std::string FromMapLog(const Params& params, UnknownKeys unknown = UnknownKeys::kWarn) {
  // The values in `params` must parse, because an exception here would skip the call that ends the
  // capture, and GoogleTest permits one stderr capture at a time.
  testing::internal::CaptureStderr();
  Config::FromMap(params, unknown);
  return testing::internal::GetCapturedStderr();
}

// A suggestion may be an alias, as with n_estimators. Sharing a prefix is not enough to earn one:
// learning_rate_schedule contains a whole known key and bagging begins one, yet neither gets a
// hint. With several unknown keys the lines follow the map's sorted order, so bagging is reported
// before tierr.
TEST(ConfigFromMapTest, UnknownKeysWarnWithTheClosestKnownKey) {
  const std::pair<std::string, std::string> cases[] = {
      {"lerning_rate", "Unknown parameter lerning_rate (did you mean learning_rate?)"},
      {"n_estimator", "Unknown parameter n_estimator (did you mean n_estimators?)"},
      {"Learning_Rate", "Unknown parameter Learning_Rate (did you mean learning_rate?)"},
      {"seeds", "Unknown parameter seeds (did you mean seed?)"},
      {"lr_decay", "Unknown parameter lr_decay"},
      {"xyz", "Unknown parameter xyz"},
      {"learning_rate_schedule", "Unknown parameter learning_rate_schedule"},
  };
  for (const auto& [key, line] : cases) {
    // The valid tier entry rides along to show that a known key adds no line of its own.
    EXPECT_EQ(FromMapLog({{key, "1"}, {"tier", "1"}}), "[TARNLIGHT WARN]  " + line + "\n");
  }
  // One line per key; known keys and aliases are silent; kIgnore writes nothing.
  EXPECT_EQ(FromMapLog({{"tierr", "1"}, {"lr", "0.1"}, {"bagging", "1"}}),
            "[TARNLIGHT WARN]  Unknown parameter bagging\n"
            "[TARNLIGHT WARN]  Unknown parameter tierr (did you mean tier?)\n");
  EXPECT_EQ(FromMapLog({{"tierr", "1"}}, UnknownKeys::kIgnore), "");
}

// The limits exist both as constants and as upper bounds in the parameter table. This ties the two
// together, so raising kMaxHeads without its table entry, or the reverse, fails here.
TEST(ParameterTableTest, AttentionLimitsAreTheRangesOfTheirKeys) {
  for (const auto& [key, limit] :
       {std::pair{"num_tokens", kMaxTokens}, {"num_heads", kMaxHeads}, {"d_attn", kMaxDAttn}}) {
    const ParamSpec* spec = FindParameter(key);
    // The fatal form ends the test before a missing key would lead to a null dereference on the
    // next line.
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->range.upper_value, limit) << key;
  }
}

// One row of the rule table: an edit to a valid configuration and the outcome Validate must then
// give.
struct RuleCase {
  // Applied after the base values are set, so it may overwrite them, as the row that clears the
  // objective does.
  std::function<void(Config&)> change;
  // The complete error text, or an empty string if the edited configuration must be accepted.
  std::string message;
};

// Turns Validate's outcome into a string: the text of the ConfigError, or "" if it returned
// normally. Warnings and tier notes are captured and dropped, so a row that only triggers a note
// still counts as accepted.
std::string ValidateMessage(const Config& c) {
  try {
    testing::internal::CaptureStderr();
    c.Validate();
    testing::internal::GetCapturedStderr();
    return "";
  } catch (const ConfigError& e) {
    // The error path has to end the capture too, or the next row could not start its own.
    testing::internal::GetCapturedStderr();
    return e.what();
  }
}

// Validate reports only the first broken rule. Most rows break one rule; those that break two pin
// which is checked first, so reordering the checks in Validate can fail this test even when every
// rule is intact.
TEST(ConfigValidateTest, EachRuleThrowsItsMessageInOrder) {
  const RuleCase cases[] = {
      {[](Config& c) { c.objective = ""; }, "objective must be set"},
      {[](Config& c) {
         // Both values are out of range, and the iteration count must be the one reported.
         c.num_iterations = 0;
         c.learning_rate = 2;
       },
       "num_iterations/n_estimators must be >= 1"},
      {[](Config& c) { c.learning_rate = 0; }, "learning_rate/lr must be in (0, 1]"},
      {[](Config& c) { c.learning_rate = 1.5; }, "learning_rate/lr must be in (0, 1]"},
      {[](Config& c) { c.tier = 4; }, "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)"},
      {[](Config& c) { c.tier = 6; }, "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)"},
      {[](Config& c) { c.tier = -1; }, "tier must be 0, 1, 2, 3 (+cross-sample), or 5 (beta/ICL)"},
      {[](Config& c) {
         // The clash between tier and objective is reported ahead of the bad row_context_size.
         c.tier = 3;
         c.objective = "lambdarank";
         c.row_context_size = 0;
       },
       "tier=3 (cross-sample) does not support lambdarank: row attention would attend across "
       "the documents of different queries"},
      {[](Config& c) {
         // row_context_size is checked before row_tau, which is also invalid here.
         c.tier = 3;
         c.row_context_size = 0;
         c.row_tau = 0;
       },
       "row_context_size must be >= 1"},
      {[](Config& c) {
         c.tier = 3;
         c.row_tau = 1e-7;
       },
       "row_tau must be >= 1e-6 (finite)"},
      {[](Config& c) {
         c.tier = 3;
         c.row_tau = std::numeric_limits<double>::infinity();
       },
       "row_tau must be >= 1e-6 (finite)"},
      {[](Config& c) {
         // NaN gets a message of its own, unlike the too small and infinite values in the two rows
         // above.
         c.tier = 3;
         c.row_tau = std::nan("");
       },
       "row_tau is NaN; it must be a number"},
      {[](Config& c) {
         // As at tier 3, the lambdarank clash comes before the range checks, here that of
         // icl_heads.
         c.tier = 5;
         c.objective = "lambdarank";
         c.icl_heads = 0;
       },
       "tier=5 (beta) does not support lambdarank: row-wise attention would attend across "
       "the documents of different queries"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_heads = 9;
       },
       "icl_heads must be in [1, 8]"},
      {[](Config& c) {
         // 66 lies inside [8, 256], so this row fails on divisibility by the default icl_heads.
         // The next row's 260 fails on the range whatever the head count, so the two together
         // cover both halves of the rule.
         c.tier = 5;
         c.icl_d_model = 66;
       },
       "icl_d_model must be in [8, 256] and divisible by icl_heads"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_d_model = 260;
       },
       "icl_d_model must be in [8, 256] and divisible by icl_heads"},
      {[](Config& c) {
         // 130 is within [8, 512], so this too is a divisibility failure.
         c.tier = 5;
         c.icl_row_dim = 130;
       },
       "icl_row_dim must be in [8, 512] and divisible by icl_heads"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_grid_layers = 9;
       },
       "icl_grid_layers must be in [1, 8]"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_icl_layers = 13;
       },
       "icl_icl_layers must be in [1, 12]"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_ffn_mult = 0;
       },
       "icl_ffn_mult must be in [1, 4]"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_cls_queries = 17;
       },
       "icl_cls_queries must be in [1, 16]"},
      {[](Config& c) {
         c.tier = 5;
         c.context_size = 7;
       },
       "context_size must be in [8, 65536]"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_episode_rows = 7;
       },
       "icl_episode_rows must be >= 8"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_query_fraction = 0.51;
       },
       "icl_query_fraction must be in (0, 0.5]"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_epochs = 0;
       },
       "icl_epochs must be >= 1"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_lr = 0;
       },
       "icl_lr must be > 0"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_dropout = 0.5;
       },
       "icl_dropout must be in [0, 0.5)"},
      {[](Config& c) {
         c.tier = 5;
         c.icl_grad_clip = 0;
       },
       "icl_grad_clip must be > 0"},
      {[](Config& c) {
         // The warm-up fraction is reported before num_tokens, so the tier 5 rules run ahead of
         // the token rules.
         c.tier = 5;
         c.icl_warmup_frac = 0.6;
         c.num_tokens = 0;
       },
       "icl_warmup_frac must be in [0, 0.5]"},
      {[](Config& c) {
         // The tier 5 note says num_tokens is ignored, yet its range is still enforced at that
         // tier.
         c.tier = 5;
         c.num_tokens = 17;
       },
       "num_tokens must be in [1, 16]"},
      {[](Config& c) { c.num_tokens = 0; }, "num_tokens must be in [1, 16]"},
      {[](Config& c) { c.num_heads = 5; }, "num_heads must be in [1, 4]"},
      {[](Config& c) { c.d_attn = 9; }, "d_attn must be in [1, 8]"},
      {[](Config& c) { c.token_num_leaves = 1; }, "token_num_leaves must be in [2, 64]"},
      {[](Config& c) { c.gate_num_leaves = 65; }, "gate_num_leaves must be in [2, 64]"},
      {[](Config& c) { c.max_bin = 257; }, "max_bin must be in [2, 256]"},
      {[](Config& c) { c.quantized_gradient_bits = 1; },
       "quantized_gradient_bits must be in [2, 16]"},
      {[](Config& c) { c.quantized_gradient_bits = 17; },
       "quantized_gradient_bits must be in [2, 16]"},
      {[](Config& c) {
         c.quantized_gradients = true;
         c.tier = 5;
       },
       "quantized_gradients applies to tree tiers 0-3; tier 5 grows no trees"},
      {[](Config& c) { c.max_depth = 0; }, "max_depth must be -1 (unlimited) or >= 1"},
      {[](Config& c) { c.max_depth = -2; }, "max_depth must be -1 (unlimited) or >= 1"},
      {[](Config& c) { c.lambda_l1 = -1; }, "lambda_l1/reg_alpha must be >= 0"},
      {[](Config& c) { c.min_sum_hessian_in_leaf = -1; },
       "min_sum_hessian_in_leaf/min_child_weight must be >= 0"},
      {[](Config& c) { c.huber_alpha = 0; }, "huber_alpha must be in (0, 1]"},
      {[](Config& c) { c.quantile_alpha = 1; }, "quantile_alpha/alpha must be in (0, 1)"},
      {[](Config& c) { c.attn_step_clip = -0.1; }, "attn_step_clip must be >= 0 (0 = off)"},
      {[](Config& c) { c.beta_uniform_mix = 1.1; }, "beta_uniform_mix must be in [0, 1]"},
      {[](Config& c) { c.inner_refit_steps = 4; }, "inner_refit_steps must be in [1, 3]"},
      {[](Config& c) { c.num_class = 0; }, "num_class must be >= 1"},
      {[](Config& c) { c.bagging_fraction = 0; }, "bagging_fraction/subsample must be in (0, 1]"},
      {[](Config& c) { c.feature_fraction = 1.01; },
       "feature_fraction/colsample_bytree must be in (0, 1]"},
      {[](Config& c) { c.eta_attn = -0.5; }, "eta_attn must be in [0, 1]"},
      {[](Config& c) { c.lambda_v = -1; }, "lambda_v/reg_lambda must be >= 0"},
      {[](Config& c) { c.lambda_div = -1; }, "lambda_div must be >= 0"},
      {[](Config& c) { c.attention_mode = "QK_LEAF"; },
       "attention_mode must be 'qk_leaf' or 'score_tree'"},
      {[](Config& c) { c.attn_mask = "local"; }, "attn_mask must be 'full' or 'feature_local'"},
      {[](Config& c) { c.token_plan = "greedy"; },
       "token_plan='greedy' is not supported (only 'auto' is implemented)"},
      {[](Config& c) { c.token_feature_fraction = 0; }, "token_feature_fraction must be in (0, 1]"},
      // A NaN would pass the comparisons of a range rule; every real parameter, with a range
      // (learning_rate) or without one (h_min), is rejected by name.
      {[](Config& c) {
         // The NaN is reported although num_class is out of range as well.
         c.num_class = 0;
         c.learning_rate = std::nan("");
       },
       "learning_rate is NaN; it must be a number"},
      {[](Config& c) { c.h_min = std::nan(""); }, "h_min is NaN; it must be a number"},
      // Multiclass needs the class count; the default of 1 means it was not given.
      {[](Config& c) { c.objective = "multiclass"; },
       "objective=multiclass needs num_class, the number of classes (2 or more); num_class is 1"},
      {[](Config& c) {
         // Two classes is the smallest count the multiclass rule allows, and "softmax" is accepted
         // as an objective name.
         c.objective = "softmax";
         c.num_class = 2;
       },
       ""},
      {[](Config& c) {
         // The edges that must pass: earlier rows reject the neighbouring max_depth values 0 and
         // -2, max_bin 257 and tier -1.
         c.max_depth = -1;
         c.max_bin = 256;
         c.tier = 0;
       },
       ""},
  };
  for (const RuleCase& rule : cases) {
    // A fresh Config for each row keeps one row's edit from leaking into the next.
    Config c;
    // The objective is empty by default and its rule comes first; without this line, rows that
    // leave it alone would all report "objective must be set".
    c.objective = "regression";
    c.num_iterations = 10;
    rule.change(c);
    EXPECT_EQ(ValidateMessage(c), rule.message);
  }
}

// Runs Validate and returns what it wrote to standard error.
std::string ValidateLog(const Config& c) {
  // `c` must be valid: unlike ValidateMessage, this helper lets a ConfigError escape and fail the
  // test.
  testing::internal::CaptureStderr();
  c.Validate();
  return testing::internal::GetCapturedStderr();
}

// Pins the memory estimate, in units of 2^20 bytes, at two tiers. In the large tier 2 case one
// iteration's readout table takes 4*4*64*16*64 = 1,048,576 bytes, exactly 1 MB, so 1,000
// iterations give 1,000 MB. The self-attention table is counted once, adding 4*4*1024^2 bytes = 16
// MB, hence the 1016 in the message.
TEST(ConfigValidateTest, LookupTableMemoryWarning) {
  Config c;
  c.objective = "regression";
  c.tier = 2;
  // The defaults at 1,000 iterations: 59 MB of readout tables for prediction and one block's
  // 0.5 MB self-attention table (counting a self-attention table per block said 528 MB).
  EXPECT_EQ(ValidateLog(c), "");
  // Readout tables 4*H*G*T*L*iterations = 1,000 MB, one self-attention table 4*H*(T*L)^2 =
  // 16 MB.
  c.num_tokens = 16;
  c.token_num_leaves = 64;
  c.num_heads = 4;
  c.gate_num_leaves = 64;
  c.num_iterations = 1000;
  EXPECT_EQ(ValidateLog(c),
            "[TARNLIGHT WARN]  Estimated LUT memory ~1016 MB > 512 MB. Consider feature_local "
            "mask or smaller L, P.\n");

  // Tier 1: bytes per block = 4*H*G*P*L = 4*1*2*1*64 = 512 bytes; choose T so the total lands
  // on either side of 513 MB.
  c.tier = 1;
  c.num_heads = 1;
  c.gate_num_leaves = 2;
  c.num_tokens = 1;
  c.token_num_leaves = 64;
  const std::int64_t mb = 1 << 20;
  // 513 MB / 512 bytes is 1,050,624 blocks, so this sets 1,050,623. The total is above 512 MB yet
  // no warning is expected: the estimate is compared in whole megabytes, and 512 is not greater
  // than 512.
  c.num_iterations = static_cast<int>(513 * mb / 512 - 1);  // one block short of 513 MB
  EXPECT_EQ(ValidateLog(c), "");
  c.num_iterations = static_cast<int>(513 * mb / 512);  // exactly 513 MB
  EXPECT_EQ(ValidateLog(c),
            "[TARNLIGHT WARN]  Estimated LUT memory ~513 MB > 512 MB. Consider feature_local "
            "mask or smaller L, P.\n");
  c.tier = 5;  // tier 5 has no lookup tables
  // Searches for the word instead of expecting an empty log, because tier 5 writes its own note.
  EXPECT_EQ(ValidateLog(c).find("LUT"), std::string::npos);
}

// The limit is exclusive: 200000 * 1000 is exactly 200,000,000 and stays silent, while one more
// context row makes 200,001,000 and warns.
TEST(ConfigValidateTest, CrossSampleCostWarningAboveTwoHundredMillion) {
  Config c;
  c.objective = "regression";
  c.tier = 3;
  c.num_tokens = 1;
  c.num_iterations = 1000;
  c.row_context_size = 200000;
  EXPECT_EQ(ValidateLog(c), "");
  c.row_context_size = 200001;
  EXPECT_EQ(ValidateLog(c),
            "[TARNLIGHT WARN]  tier=3: row_context_size(200001) x num_iterations(1000) is large "
            "\xE2\x80\x94 cross-sample mixing cost is O(N x row_context_size) per block. Consider "
            "a smaller row_context_size for large N/num_iterations.\n");
}

TEST(ConfigValidateTest, TierNotes) {
  Config c;
  c.objective = "binary";
  c.num_iterations = 10;
  c.tier = 0;
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test
  // that leaves the rest of the tier 0 note free to change. The tier 5 note below is compared in
  // full.
  EXPECT_EQ(ValidateLog(c).rfind("[TARNLIGHT INFO]  tier=0: ", 0), 0u);
  c.tier = 5;
  EXPECT_EQ(ValidateLog(c),
            "[TARNLIGHT INFO]  tier=5 (beta): ICL engine \xE2\x80\x94 GBDT/attention parameters "
            "(num_iterations, num_tokens, ...) are ignored\n");
}

}  // namespace
}  // namespace tarnlight
