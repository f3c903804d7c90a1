// Small configurations shared by the C++ tests and the golden-model check: a boosted run of a
// few cheap iterations and a tier-5 run of a tiny network. Callers set what their test is about
// on top (leaf counts, tokens, seeds, context sizes).
#pragma once

#include <string>

#include "tarnlight/config.h"

namespace tarnlight {
namespace testing_common {

// A boosted run of `iterations` iterations at learning rate 0.2; "multiclass" gets three
// classes. Everything else keeps its default.
inline Config SmallBoostedConfig(const std::string& objective, int tier, int iterations) {
  Config c;
  c.objective = objective;
  c.tier = tier;
  c.num_iterations = iterations;
  c.learning_rate = 0.2;
  if (objective == "multiclass") c.num_class = 3;
  return c;
}

// A tier-5 run of the smallest network the engine accepts in every part: widths 8, one grid and
// one in-context layer, two heads, two class queries and a feed-forward multiplier of 1. The
// context, episode and epoch settings stay at their defaults.
inline Config TinyNetworkConfig(const std::string& objective, int num_class = 1) {
  Config c;
  c.objective = objective;
  c.num_class = num_class;
  c.tier = 5;
  c.icl_d_model = 8;
  c.icl_row_dim = 8;
  c.icl_grid_layers = 1;
  c.icl_icl_layers = 1;
  c.icl_heads = 2;
  c.icl_cls_queries = 2;
  c.icl_ffn_mult = 1;
  return c;
}

}  // namespace testing_common
}  // namespace tarnlight
