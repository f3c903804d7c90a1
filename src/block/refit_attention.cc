// Refitter::RefitReadout and Refitter::RefitSelfAttn: Newton steps on the readout queries and
// keys (or the direct scores), the token biases, the self-attention queries and keys and the
// pair biases, each followed by its table rebuild and a forward pass.
#include <algorithm>
#include <cmath>

#include "block/chunk_slots.h"
#include "block/refitter.h"
#include "block/small_solve.h"
#include "core/parallel.h"

namespace tarnlight {

namespace {

// Item loops (one solve per parameter vector) run on the calling thread when the rows they
// visit in total are few.
constexpr std::int64_t kSerialItemWork = 32767;

// Maps a global leaf index (token leaves numbered across tokens) to (token, leaf).
void TokenLeaf(const std::vector<std::int32_t>& token_leaves, int global, int* t, int* l) {
  int token = 0;
  while (global >= token_leaves[token]) global -= token_leaves[token++];
  *t = token;
  *l = global;
}

int TotalLeaves(const std::vector<std::int32_t>& token_leaves, int tokens) {
  int total = 0;
  for (int t = 0; t < tokens; ++t) total += token_leaves[t];
  return total;
}

double ClipStep(double step, double clip) {
  return clip > 0.0 ? std::min(std::max(step, -clip), clip) : step;
}

}  // namespace

void Refitter::RefitReadout() {
  if (params_.attention_mode == "score_tree") {
    RefitScoreTree();
  } else {
    RefitQueriesAndKeys();
  }

  // Token biases: one clipped diagonal Newton step per (head, token).
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const std::size_t width = static_cast<std::size_t>(heads) * tokens;
  const std::vector<double> slots =
      ChunkSlots(num_rows_, 2 * width, static_cast<std::int64_t>(width), 65535,
                 [&](std::int64_t begin, std::int64_t end, double* slot) {
                   for (std::int64_t i = begin; i < end; ++i) {
                     const float* g = work_.readout_grad.data() + i * width;
                     const float* c = work_.readout_curv.data() + i * width;
                     for (std::size_t e = 0; e < width; ++e) {
                       slot[e] += g[e];
                       slot[width + e] += c[e];
                     }
                   }
                 });
  for (int h = 0; h < heads; ++h) {
    for (int t = 0; t < tokens; ++t) {
      const std::size_t e = static_cast<std::size_t>(h) * tokens + t;
      double grad = 0.0;
      double curv = config_.eps_damping;
      for (int c = 0; c < kNumChunks; ++c) {
        grad += slots[c * 2 * width + e];
        curv += slots[c * 2 * width + width + e];
      }
      const double step = ClipStep(-grad / curv, config_.attn_step_clip);
      params_.token_bias[h][t] += static_cast<float>(step);
    }
  }

  engine_.BuildReadoutLUT(params_, readout_);
  ForwardOpts opts{};
  opts.recompute_readout = true;
  opts.recompute_self_attn = false;
  opts.compute_effective_weight = false;
  opts.readout_gradients = false;
  opts.self_attn_gradients = config_.tier >= 2;
  opts.collect_head_maps = false;
  engine_.Forward(params_, readout_, self_, grad_, hess_, work_, false, opts);
}

void Refitter::RefitScoreTree() {
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int gate = params_.num_tokens;  // the gate tree's index in csr_
  const double lambda_z = config_.lambda_z;
  for (int g = 0; g < params_.gate_leaves; ++g) {
    const std::int32_t count = csr_.LeafSize(gate, g);
    if (count == 0) continue;
    const std::int32_t* rows = csr_.LeafRows(gate, g);
    for (int h = 0; h < heads; ++h) {
      for (int t = 0; t < tokens; ++t) {
        float& z = params_.query[params_.QueryIndex(g, h) + t];
        double grad = lambda_z * z;
        double curv = lambda_z;
        for (std::int32_t r = 0; r < count; ++r) {
          const std::size_t e = (static_cast<std::size_t>(rows[r]) * heads + h) * tokens + t;
          grad += work_.readout_grad[e];
          curv += work_.readout_curv[e];
        }
        z += static_cast<float>(-grad / std::max(config_.eps_damping, curv));
      }
    }
  }
}

void Refitter::RefitQueriesAndKeys() {
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int d = params_.d_attn;
  const int gate_leaves = params_.gate_leaves;
  const std::size_t n = static_cast<std::size_t>(num_rows_);
  const float eps = static_cast<float>(config_.eps_damping);
  const bool serial = static_cast<std::int64_t>(num_rows_) * tokens <= kSerialItemWork;

  // Queries: item = head * G + gate leaf; every row of the gate leaf and every token adds a
  // contribution with the row's key of that token as partner.
  const std::int64_t query_items = static_cast<std::int64_t>(gate_leaves) * heads;
  ParallelForDynamic(0, query_items, serial ? query_items : 0, [&](std::int64_t item) {
    const int h = static_cast<int>(item / gate_leaves);
    const int g = static_cast<int>(item % gate_leaves);
    const std::int32_t count = csr_.LeafSize(tokens, g);
    if (count == 0) return;
    const std::int32_t* rows = csr_.LeafRows(tokens, g);
    SmallNewtonSolve solve(d, static_cast<float>(config_.lambda_q));
    for (std::int32_t r = 0; r < count; ++r) {
      const std::size_t i = rows[r];
      const std::size_t stat = (i * heads + h) * tokens;
      for (int t = 0; t < tokens; ++t) {
        const int l = work_.leaf[t * n + i];
        if (l < 0 || l >= params_.token_leaves[t]) continue;
        solve.Add(work_.readout_grad[stat + t], work_.readout_curv[stat + t],
                  params_.key.data() + params_.KeyIndex(t, l, h));
      }
    }
    solve.Apply(params_.query.data() + params_.QueryIndex(g, h), eps);
  });

  // Keys, after every query is final: item = head * (total leaves) + global leaf; every row of
  // the leaf adds one contribution with its gate leaf's new query as partner.
  const int total = TotalLeaves(params_.token_leaves, tokens);
  const std::int64_t key_items = static_cast<std::int64_t>(total) * heads;
  ParallelForDynamic(0, key_items, serial ? key_items : 0, [&](std::int64_t item) {
    const int h = static_cast<int>(item / total);
    int t, l;
    TokenLeaf(params_.token_leaves, static_cast<int>(item % total), &t, &l);
    const std::int32_t count = csr_.LeafSize(t, l);
    if (count == 0) return;
    const std::int32_t* rows = csr_.LeafRows(t, l);
    SmallNewtonSolve solve(d, static_cast<float>(config_.lambda_k));
    for (std::int32_t r = 0; r < count; ++r) {
      const std::size_t i = rows[r];
      const int g = work_.leaf[tokens * n + i];
      if (g < 0 || g >= gate_leaves) continue;
      const std::size_t stat = (i * heads + h) * tokens + t;
      solve.Add(work_.readout_grad[stat], work_.readout_curv[stat],
                params_.query.data() + params_.QueryIndex(g, h));
    }
    solve.Apply(params_.key.data() + params_.KeyIndex(t, l, h), eps);
  });
}

void Refitter::RefitSelfAttn() {
  if (config_.tier < 2 || params_.self_query.empty()) return;
  const int heads = params_.num_heads;
  const int tokens = params_.num_tokens;
  const int d = params_.d_attn;
  const std::size_t n = static_cast<std::size_t>(num_rows_);
  const float eps = static_cast<float>(config_.eps_damping);
  const int total = TotalLeaves(params_.token_leaves, tokens);
  const std::int64_t items = static_cast<std::int64_t>(total) * heads;
  const bool serial = static_cast<std::int64_t>(num_rows_) * tokens <= kSerialItemWork;

  // One solve per (token t, leaf l, head h). As a query, token t in leaf l meets every key
  // token t' of the row; as a key, it meets every query token q of the row.
  auto solve_items = [&](bool as_query) {
    ParallelForDynamic(0, items, serial ? items : 0, [&](std::int64_t item) {
      const int h = static_cast<int>(item / total);
      int t, l;
      TokenLeaf(params_.token_leaves, static_cast<int>(item % total), &t, &l);
      const std::int32_t count = csr_.LeafSize(t, l);
      if (count == 0) return;
      const std::int32_t* rows = csr_.LeafRows(t, l);
      const std::vector<float>& partner = as_query ? params_.self_key : params_.self_query;
      SmallNewtonSolve solve(
          d, static_cast<float>(as_query ? config_.lambda_q : config_.lambda_k));
      for (std::int32_t r = 0; r < count; ++r) {
        const std::size_t i = rows[r];
        const std::size_t head_base = (i * heads + h) * tokens;
        for (int u = 0; u < tokens; ++u) {
          const int lu = work_.leaf[u * n + i];
          if (lu < 0 || lu >= params_.token_leaves[u]) continue;
          const std::size_t stat = as_query ? (head_base + t) * tokens + u
                                            : (head_base + u) * tokens + t;
          solve.Add(work_.self_grad[stat], work_.self_curv[stat],
                    partner.data() + params_.KeyIndex(u, lu, h));
        }
      }
      std::vector<float>& target = as_query ? params_.self_query : params_.self_key;
      solve.Apply(target.data() + params_.KeyIndex(t, l, h), eps);
    });
  };
  solve_items(true);
  solve_items(false);

  // Pair biases: one clipped diagonal Newton step per (head, query token, key token).
  const std::size_t width = static_cast<std::size_t>(heads) * tokens * tokens;
  const std::vector<double> slots =
      ChunkSlots(num_rows_, 2 * width, static_cast<std::int64_t>(width), 65535,
                 [&](std::int64_t begin, std::int64_t end, double* slot) {
                   for (std::int64_t i = begin; i < end; ++i) {
                     const float* g = work_.self_grad.data() + i * width;
                     const float* c = work_.self_curv.data() + i * width;
                     for (std::size_t e = 0; e < width; ++e) {
                       slot[e] += g[e];
                       slot[width + e] += c[e];
                     }
                   }
                 });
  for (std::size_t e = 0; e < width; ++e) {
    double grad = 0.0;
    double curv = config_.eps_damping;
    for (int c = 0; c < kNumChunks; ++c) {
      grad += slots[c * 2 * width + e];
      curv += slots[c * 2 * width + width + e];
    }
    const float step = static_cast<float>(ClipStep(-grad / curv, config_.attn_step_clip));
    params_.pair_bias[e / tokens][e % tokens] += step;
  }

  engine_.BuildSelfAttnLUT(params_, self_);
  ForwardOpts opts{};
  opts.recompute_readout = false;
  opts.recompute_self_attn = true;
  opts.compute_effective_weight = false;
  opts.readout_gradients = false;
  opts.self_attn_gradients = false;
  opts.collect_head_maps = false;
  engine_.Forward(params_, readout_, self_, grad_, hess_, work_, false, opts);
}

}  // namespace tarnlight
