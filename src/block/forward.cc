// AttentionEngine::Forward: per row, readout attention over the tokens, token self-attention,
// the mixed token values, the block output and residual, and the gradient statistics the
// refit reads; then the 64-chunk mean of the self-attention maps.
#include <algorithm>
#include <cmath>

#include "block/attention_engine.h"
#include "block/head_maps.h"
#include "block/row_loss.h"
#include "core/parallel.h"
#include "model/attention_kernels.h"
#include "model/attention_lanes.h"

namespace tarnlight {

namespace {

// What one forward pass does, resolved once before the row loop.
struct PassSetup {
  int tokens, heads, outputs, gate_leaves;
  bool uniform;
  bool self_active;  // token self-attention runs (tier >= 2, not uniform)
  bool mask_active;  // the plan's per-token masks restrict self-attention
  bool diversity;    // the diversity gradient enters self_grad
  double eta;        // self-attention mixing weight (0 below tier 2)
  float lambda_ent;
  float eps;
  double inv_rows;          // 1 / max(N, 1), the diversity term's per-row share
  float uniform_log_alpha;  // -ln T, every log_alpha of a uniform pass
  bool loss_only;      // the row's attention and output go to its scratch, BlockWork is only read
  bool lanes;          // self-attention of rows with valid leaves runs in the lane kernels
  bool readout_lanes;  // so do the readout softmax and the token weights
  bool self_softmax_lanes;  // and the self-attention softmax (any number of outputs)
  // The readout attention of rows with valid leaves is written eight rows at a time before the
  // rows run (ReadoutRowsLanes); Readout leaves those rows alone.
  bool readout_rows = false;
  // The work holds no self-attention maps (BlockWork without refit arrays): each row's go to
  // its scratch and are recomputed in every pass.
  bool self_scratch;
  // The work holds no mixed values (no refit arrays) or no readout attention (no readout
  // arrays): they go to the chunk's scratch, the readout attention of eight rows at a time, and
  // the readout is recomputed in every pass.
  bool mixed_scratch;
  bool readout_scratch;
  // Groups of eight rows whose leaves all lie in range run whole in the rows-as-lanes block
  // kernel: token weights, effective weights, outputs and residuals, nothing else kept.
  bool block_rows = false;
};

// The lane kernels' per-pass constants: the token trees' leaf counts and value offsets, and the
// query tokens' key masks when the plan's masks apply.
PassLanes MakePassLanes(const PassSetup& s, const BlockParams& params,
                        const std::vector<std::uint32_t>& mask) {
  PassLanes pass{};
  for (int t = 0; t < s.tokens; ++t) {
    pass.token_leaves[t] = params.token_leaves[t];
    pass.value_offset[t] = static_cast<std::int32_t>(params.value_offset[t]);
    pass.mask[t] = s.mask_active ? mask[t] : 0u;
  }
  return pass;
}

// Scratch owned by one chunk of rows; sized once, reused for every row.
struct RowScratch {
  explicit RowScratch(const PassSetup& s)
      : leaf(s.tokens + 1),
        valid(s.tokens + 1),
        logits(s.tokens),
        value(static_cast<std::size_t>(s.tokens) * s.outputs),
        head_mean(static_cast<std::size_t>(s.heads) * s.outputs),
        self_mean(s.outputs),
        readout_offset(s.tokens),
        self_offset(s.tokens),
        residual(s.outputs),
        hess(s.outputs) {
    if (s.loss_only) {
      const std::size_t attn = static_cast<std::size_t>(s.heads) * s.tokens;
      row_alpha.resize(attn);
      row_log_alpha.resize(attn);
      row_weight.resize(s.tokens);
      row_mixed.resize(static_cast<std::size_t>(s.tokens) * s.outputs);
      if (s.self_active) row_self_attn.resize(attn * s.tokens);
      row_output.resize(s.outputs);
      return;
    }
    if (s.self_scratch) {
      row_self_attn.resize(static_cast<std::size_t>(s.heads) * s.tokens * s.tokens);
    }
    if (s.mixed_scratch) row_mixed.resize(static_cast<std::size_t>(s.tokens) * s.outputs);
    if (s.readout_scratch) {
      const std::size_t attn = static_cast<std::size_t>(kLaneTokens) * s.heads * s.tokens;
      group_alpha.resize(attn);
      group_log_alpha.resize(attn);
    }
  }
  std::vector<int> leaf;
  std::vector<char> valid;
  bool all_valid = true;  // every leaf id of the row lies in its tree's range
  std::vector<float> logits;
  std::vector<float> value;       // [t][k] raw leaf values of the row
  std::vector<double> head_mean;  // [h][k] attention-weighted mean mixed value per head
  std::vector<double> self_mean;  // [k] self-attention-weighted mean raw value
  // Per token, the part of a table index that depends on that token's leaf: readout entry
  // [h][t][g][l] is h * T * G * Lmax + g * Lmax + readout_offset[t]; self entry [h][q][k][a][b]
  // is (h * T + q) * T * Lmax^2 + a * Lmax + self_offset[k].
  std::vector<std::int64_t> readout_offset;
  std::vector<std::int64_t> self_offset;
  std::vector<float> residual;  // the row's residuals and Hessians in single precision, for
  std::vector<float> hess;      // the single-precision gradient statistics
  // A loss-only pass writes the row's attention, mixed values and output here instead.
  std::vector<float> row_alpha;
  std::vector<float> row_log_alpha;
  std::vector<float> row_weight;
  std::vector<float> row_mixed;
  std::vector<float> row_self_attn;
  std::vector<double> row_output;
  // The readout attention of the group of up to eight rows from group_first on, [r][h][t], when
  // the work keeps none.
  std::vector<float> group_alpha;
  std::vector<float> group_log_alpha;
  std::int64_t group_first = 0;
  // The row's leaves for the lane kernels, and their self-attention probabilities
  // (lanes_fresh: those of the current row).
  RowLanes row_lanes;
  SelfLaneState lanes;
  bool lanes_fresh = false;
};

// Where one row's attention, mixed values and output are written: its slices of BlockWork, or
// the chunk's scratch in a loss-only pass and for the arrays the work does not keep.
struct RowOut {
  float* alpha;
  float* log_alpha;
  float* weight;
  float* mixed;
  float* self_attn;
  double* output;
};

// The per-row pass. kTokens, kHeads and kOutputs fix T, H and K at compile time (0 reads them
// from the setup), so the short loops of the common shapes unroll; the arithmetic and its order
// are the same for every instantiation.
template <int kTokens, int kHeads, int kOutputs>
class RowForward {
 public:
  RowForward(const PassSetup& setup, const BlockParams& params, const ReadoutLUT& readout,
             const SelfAttnLUT& self, const std::vector<std::uint32_t>& mask,
             const std::vector<double>& diversity, const std::vector<double>& grad,
             const std::vector<double>& hess, const ForwardOpts& opts, BlockWork& work)
      : s_(setup),
        p_(params),
        readout_(readout),
        self_(self),
        mask_(mask),
        div_(diversity),
        grad_(grad),
        hess_(hess),
        opts_(opts),
        w_(work) {
    if (s_.readout_lanes) pass_lanes_ = MakePassLanes(s_, p_, mask_);
    // The lane kernels read the diversity gradient with the query token as the lane.
    if (s_.lanes && s_.diversity) {
      const int tokens = s_.tokens;
      div_lanes_.assign(static_cast<std::size_t>(s_.heads) * kLaneTokens * kLaneTokens, 0.0);
      for (int h = 0; h < s_.heads; ++h) {
        for (int q = 0; q < tokens; ++q) {
          for (int k = 0; k < tokens; ++k) {
            div_lanes_[(h * kLaneTokens + k) * kLaneTokens + q] =
                div_[(h * tokens + q) * tokens + k];
          }
        }
      }
    }
  }

  void Run(std::int64_t i, RowScratch& x) const;

 private:
  int Tokens() const { return kTokens > 0 ? kTokens : s_.tokens; }
  int Heads() const { return kHeads > 0 ? kHeads : s_.heads; }
  int Outputs() const { return kOutputs > 0 ? kOutputs : s_.outputs; }

  RowOut Destination(std::int64_t i, RowScratch& x) const;
  void Readout(RowScratch& x, const RowOut& o) const;
  void SelfAttention(RowScratch& x, const RowOut& o) const;
  void ReadoutGradients(std::int64_t i, RowScratch& x, const RowOut& o) const;
  void SelfGradients(std::int64_t i, RowScratch& x) const;
  bool UseLanes(const RowScratch& x) const { return s_.lanes && x.all_valid; }
  SelfLaneRow LaneRow(const RowScratch& x) const;

  const PassSetup& s_;
  const BlockParams& p_;
  const ReadoutLUT& readout_;
  const SelfAttnLUT& self_;
  const std::vector<std::uint32_t>& mask_;
  const std::vector<double>& div_;
  const std::vector<double>& grad_;
  const std::vector<double>& hess_;
  const ForwardOpts& opts_;
  BlockWork& w_;
  std::vector<double> div_lanes_;  // [h][k][q], 8 x 8 per head
  PassLanes pass_lanes_{};
};

template <int kTokens, int kHeads, int kOutputs>
SelfLaneRow RowForward<kTokens, kHeads, kOutputs>::LaneRow(const RowScratch& x) const {
  SelfLaneRow r;
  r.tokens = Tokens();
  r.heads = Heads();
  r.table = self_.table.data();
  r.max_leaves = self_.max_leaves;
  r.lanes = &x.row_lanes;
  r.mask = s_.mask_active ? pass_lanes_.mask : nullptr;
  return r;
}

template <int kTokens, int kHeads, int kOutputs>
RowOut RowForward<kTokens, kHeads, kOutputs>::Destination(std::int64_t i, RowScratch& x) const {
  if (s_.loss_only) {
    return RowOut{x.row_alpha.data(), x.row_log_alpha.data(), x.row_weight.data(),
                  x.row_mixed.data(), x.row_self_attn.data(), x.row_output.data()};
  }
  const std::int64_t tokens = Tokens();
  const std::int64_t attn = Heads() * tokens;
  float* self_attn = !s_.self_active ? nullptr
                    : s_.self_scratch ? x.row_self_attn.data()
                                      : w_.self_attn.data() + i * attn * tokens;
  const std::int64_t group_row = (i - x.group_first) * attn;
  return RowOut{
      s_.readout_scratch ? x.group_alpha.data() + group_row : w_.alpha.data() + i * attn,
      s_.readout_scratch ? x.group_log_alpha.data() + group_row : w_.log_alpha.data() + i * attn,
      w_.token_weight.data() + i * tokens,
      s_.mixed_scratch ? x.row_mixed.data() : w_.mixed_value.data() + i * tokens * Outputs(),
      self_attn,
      w_.output.data() + i * Outputs()};
}

template <int kTokens, int kHeads, int kOutputs>
void RowForward<kTokens, kHeads, kOutputs>::Run(std::int64_t i, RowScratch& x) const {
  const int tokens = Tokens();
  const int heads = Heads();
  const int outputs = Outputs();
  const std::int64_t n = w_.num_rows;
  x.all_valid = true;
  x.lanes_fresh = false;
  // One scalar loop reads the leaves and forms the table offsets (used when every leaf is in
  // range): a vector loop over the just-written ids would stall on the pending stores.
  const std::int64_t readout_leaves = readout_.max_leaves;
  const std::int64_t self_leaves = self_.max_leaves;
  for (int t = 0; t <= tokens; ++t) {
    const int l = w_.leaf[t * n + i];
    const int range = t < tokens ? p_.token_leaves[t] : s_.gate_leaves;
    x.leaf[t] = l;
    x.valid[t] = l >= 0 && l < range;
    x.all_valid = x.all_valid && x.valid[t];
    if (t < tokens) {
      x.readout_offset[t] = t * s_.gate_leaves * readout_leaves + l;
      x.self_offset[t] = t * self_leaves * self_leaves + l;
    }
  }

  if (s_.readout_lanes) {
    FillRowLanes(w_.leaf.data(), n, i, tokens,
                 static_cast<std::int32_t>(s_.gate_leaves * readout_leaves), pass_lanes_,
                 outputs == 1 ? p_.leaf_value.data() : nullptr, x.row_lanes);
  }

  const RowOut o = Destination(i, x);
  Readout(x, o);

  // Token weights: the head mixture of the readout attention.
  const float* alpha = o.alpha;
  float* weight = o.weight;
  if (s_.readout_lanes) {
    TokenWeightLanes(alpha, p_.rho.data(), heads, tokens, weight);
  } else {
    TokenWeights(alpha, p_.rho.data(), heads, tokens, weight);
  }

  for (int t = 0; t < tokens; ++t) {
    float* v = x.value.data() + static_cast<std::size_t>(t) * outputs;
    if (x.valid[t]) {
      const float* src = p_.leaf_value.data() + p_.ValueIndex(t, x.leaf[t]);
      std::copy(src, src + outputs, v);
    } else {
      std::fill(v, v + outputs, 0.0f);
    }
  }

  float* mixed = o.mixed;
  if (!s_.self_active) {
    // T * K values, a compile-time count for the common shapes: a plain loop, where copying the
    // scratch vector's range would call memmove for one or a few floats per row.
    const int values = tokens * outputs;
    for (int e = 0; e < values; ++e) mixed[e] = x.value[e];
  } else if (opts_.recompute_self_attn || s_.self_scratch) {
    SelfAttention(x, o);
  }

  double* out = o.output;
  BlockOutput(weight, mixed, tokens, outputs, out);

  if (opts_.compute_effective_weight) {
    float* eff = w_.effective_weight.data() + i * tokens;
    if (!s_.self_active) {
      std::copy(weight, weight + tokens, eff);
    } else if (s_.readout_lanes) {
      EffectiveWeightLanes(o.self_attn, weight, p_.rho_a.data(), heads, tokens, s_.eta, eff);
    } else {
      const float* sa = o.self_attn;
      for (int t = 0; t < tokens; ++t) {
        double acc = 0.0;
        for (int q = 0; q < tokens; ++q) {
          double inner = 0.0;
          for (int h = 0; h < heads; ++h) {
            inner += static_cast<double>(p_.rho_a[h]) * sa[(h * tokens + q) * tokens + t];
          }
          acc += weight[q] * inner;
        }
        eff[t] = static_cast<float>((1.0 - s_.eta) * weight[t] + s_.eta * acc);
      }
    }
  }

  if (s_.loss_only) return;
  double* res = w_.residual.data() + i * outputs;
  for (int k = 0; k < outputs; ++k) {
    res[k] = std::fma(hess_[i * outputs + k], out[k], grad_[i * outputs + k]);
    x.residual[k] = static_cast<float>(res[k]);
    x.hess[k] = static_cast<float>(hess_[i * outputs + k]);
  }

  if (!s_.uniform && opts_.readout_gradients) ReadoutGradients(i, x, o);
  if (s_.self_active && opts_.self_attn_gradients) SelfGradients(i, x);
}

template <int kTokens, int kHeads, int kOutputs>
void RowForward<kTokens, kHeads, kOutputs>::Readout(RowScratch& x, const RowOut& o) const {
  const int tokens = Tokens();
  float* alpha = o.alpha;
  float* log_alpha = o.log_alpha;
  if (s_.uniform) {
    const float a = 1.0f / static_cast<float>(tokens);
    std::fill(alpha, alpha + Heads() * tokens, a);
    std::fill(log_alpha, log_alpha + Heads() * tokens, s_.uniform_log_alpha);
    return;
  }
  if ((!opts_.recompute_readout && !s_.readout_scratch) || (s_.readout_rows && x.all_valid)) {
    return;
  }
  const int g = x.leaf[tokens];
  const bool gate_valid = x.valid[tokens];
  if (x.all_valid) {
    const std::int64_t per_head =
        static_cast<std::int64_t>(tokens) * s_.gate_leaves * readout_.max_leaves;
    for (int h = 0; h < Heads(); ++h) {
      const float* table =
          readout_.table.data() + h * per_head + static_cast<std::int64_t>(g) * readout_.max_leaves;
      if (s_.readout_lanes) {
        ReadoutSoftmaxLanes(table, x.row_lanes.readout_offset, tokens, alpha + h * tokens,
                            log_alpha + h * tokens);
        continue;
      }
      for (int t = 0; t < tokens; ++t) x.logits[t] = table[x.readout_offset[t]];
      SoftmaxWithLog(x.logits.data(), tokens, alpha + h * tokens, log_alpha + h * tokens);
    }
    return;
  }
  for (int h = 0; h < Heads(); ++h) {
    for (int t = 0; t < tokens; ++t) {
      x.logits[t] =
          gate_valid && x.valid[t] ? readout_.table[readout_.Index(h, t, g, x.leaf[t])] : 0.0f;
    }
    SoftmaxWithLog(x.logits.data(), tokens, alpha + h * tokens, log_alpha + h * tokens);
  }
}

template <int kTokens, int kHeads, int kOutputs>
void RowForward<kTokens, kHeads, kOutputs>::SelfAttention(RowScratch& x, const RowOut& o) const {
  const int tokens = Tokens();
  const int heads = Heads();
  const int outputs = Outputs();
  float* sa = o.self_attn;
  // Maps kept in scratch are the previous row's: they are always recomputed.
  const bool current = opts_.self_attn_current && !s_.self_scratch;
  if (UseLanes(x)) {
    const SelfLaneRow r = LaneRow(x);
    if (current) {
      LoadSelfLanes(r, sa, x.lanes);
    } else {
      SelfSoftmaxLanes(r, sa, x.lanes);
    }
    MixLanes(r, x.lanes, p_.rho_a.data(), s_.eta, o.mixed);
    x.lanes_fresh = true;
    return;
  }
  const std::int64_t block = static_cast<std::int64_t>(self_.max_leaves) * self_.max_leaves;
  // With several outputs only the softmax runs in lanes; the mixing below is per output.
  const bool softmax_lanes = s_.self_softmax_lanes && x.all_valid;
  if (softmax_lanes && !current) SelfSoftmaxLanes(LaneRow(x), sa, x.lanes);
  for (int h = 0; h < heads && !current && !softmax_lanes; ++h) {
    for (int q = 0; q < tokens; ++q) {
      if (x.all_valid) {
        const float* table = self_.table.data() + (h * tokens + q) * tokens * block +
                             static_cast<std::int64_t>(x.leaf[q]) * self_.max_leaves;
        if (s_.mask_active) {
          const std::uint32_t allowed = mask_[q];
          for (int k = 0; k < tokens; ++k) {
            x.logits[k] = (allowed >> k) & 1u ? table[x.self_offset[k]] : -1e30f;
          }
        } else {
          for (int k = 0; k < tokens; ++k) x.logits[k] = table[x.self_offset[k]];
        }
        Softmax(x.logits.data(), tokens, sa + (h * tokens + q) * tokens);
        continue;
      }
      for (int k = 0; k < tokens; ++k) {
        if (s_.mask_active && !((mask_[q] >> k) & 1u)) {
          x.logits[k] = -1e30f;
        } else if (x.valid[q] && x.valid[k]) {
          x.logits[k] = self_.table[self_.Index(h, q, k, x.leaf[q], x.leaf[k])];
        } else {
          x.logits[k] = 0.0f;
        }
      }
      Softmax(x.logits.data(), tokens, sa + (h * tokens + q) * tokens);
    }
  }
  MixTokens(sa, x.value.data(), p_.rho_a.data(), heads, tokens, outputs, s_.eta, o.mixed);
}

template <int kTokens, int kHeads, int kOutputs>
void RowForward<kTokens, kHeads, kOutputs>::ReadoutGradients(std::int64_t i, RowScratch& x,
                                                            const RowOut& o) const {
  const int tokens = Tokens();
  const int outputs = Outputs();
  const float* alpha = o.alpha;
  const float* log_alpha = o.log_alpha;
  const float* mixed = o.mixed;
  float* out_grad = w_.readout_grad.data() + i * Heads() * tokens;
  float* out_curv = w_.readout_curv.data() + i * Heads() * tokens;
  if (s_.readout_lanes && outputs == 1) {
    ReadoutGradInputs in;
    in.tokens = tokens;
    in.heads = Heads();
    in.alpha = alpha;
    in.log_alpha = log_alpha;
    in.mixed = mixed;
    in.rho = p_.rho.data();
    in.residual = x.residual[0];
    in.hess = x.hess[0];
    in.eps = s_.eps;
    in.lambda_ent = s_.lambda_ent;
    ReadoutGradientsLanes(in, out_grad, out_curv);
    return;
  }
  for (int h = 0; h < Heads(); ++h) {
    const float* a = alpha + h * tokens;
    double* mean = x.head_mean.data() + static_cast<std::size_t>(h) * outputs;
    for (int k = 0; k < outputs; ++k) {
      double acc = 0.0;
      for (int t = 0; t < tokens; ++t) acc += static_cast<double>(a[t]) * mixed[t * outputs + k];
      mean[k] = acc;
    }
    float entropy_mean = 0.0f;
    if (s_.lambda_ent > 0.0f) {
      for (int u = 0; u < tokens; ++u) entropy_mean += a[u] * (log_alpha[h * tokens + u] + 1.0f);
    }
    for (int t = 0; t < tokens; ++t) {
      const float w = p_.rho[h] * a[t];
      float g = 0.0f;
      float c = 0.0f;
      for (int k = 0; k < outputs; ++k) {
        const float dw = static_cast<float>(mixed[t * outputs + k] - mean[k]) * w;
        g += dw * x.residual[k];
        c += dw * dw * x.hess[k];
      }
      if (s_.lambda_ent > 0.0f) {
        g += a[t] * s_.lambda_ent * (log_alpha[h * tokens + t] + 1.0f - entropy_mean);
      }
      out_grad[h * tokens + t] = g;
      out_curv[h * tokens + t] = s_.eps + c;
    }
  }
}

template <int kTokens, int kHeads, int kOutputs>
void RowForward<kTokens, kHeads, kOutputs>::SelfGradients(std::int64_t i, RowScratch& x) const {
  const int tokens = Tokens();
  const int heads = Heads();
  const int outputs = Outputs();
  const std::size_t row_base = static_cast<std::size_t>(i) * heads * tokens * tokens;
  const float* sa = w_.self_attn.data() + row_base;
  const float* weight = w_.token_weight.data() + i * tokens;
  float* out_grad = w_.self_grad.data() + row_base;
  float* out_curv = w_.self_curv.data() + row_base;
  if (UseLanes(x)) {
    const SelfLaneRow r = LaneRow(x);
    if (!x.lanes_fresh) LoadSelfLanes(r, sa, x.lanes);
    SelfGradInputs in;
    in.weight = weight;
    in.rho_a = p_.rho_a.data();
    in.eta = s_.eta;
    in.residual = x.residual[0];
    in.hess = x.hess[0];
    in.eps = s_.eps;
    in.diversity = s_.diversity ? div_lanes_.data() : nullptr;
    in.inv_rows = s_.inv_rows;
    SelfGradientsLanes(r, x.lanes, in, out_grad, out_curv);
    return;
  }
  for (int h = 0; h < heads; ++h) {
    for (int q = 0; q < tokens; ++q) {
      const int pair = (h * tokens + q) * tokens;
      const float* row = sa + pair;
      for (int c = 0; c < outputs; ++c) {
        double acc = 0.0;
        for (int k = 0; k < tokens; ++k) {
          acc += static_cast<double>(row[k]) * x.value[static_cast<std::size_t>(k) * outputs + c];
        }
        x.self_mean[c] = acc;
      }
      double div_mean = 0.0;
      if (s_.diversity) {
        for (int u = 0; u < tokens; ++u) div_mean += row[u] * div_[pair + u];
      }
      const float head_weight = weight[q] * static_cast<float>(s_.eta) * p_.rho_a[h];
      for (int k = 0; k < tokens; ++k) {
        const float w = head_weight * row[k];
        const float* v = x.value.data() + static_cast<std::size_t>(k) * outputs;
        float g = 0.0f;
        float cv = 0.0f;
        for (int c = 0; c < outputs; ++c) {
          const float dw = static_cast<float>(v[c] - x.self_mean[c]) * w;
          g += dw * x.residual[c];
          cv += dw * dw * x.hess[c];
        }
        if (s_.diversity) {
          g += static_cast<float>((div_[pair + k] - div_mean) * row[k] * s_.inv_rows);
        }
        out_grad[pair + k] = g;
        out_curv[pair + k] = s_.eps + cv;
      }
    }
  }
}

// The pass set-up for the current parameters and options.
PassSetup MakeSetup(const Config& config, const TokenPlan& plan, std::int32_t num_rows,
                    const BlockParams& params, const BlockWork& work, bool uniform,
                    const ForwardOpts& opts, bool loss_only) {
  const int tier = config.tier;
  PassSetup s;
  s.tokens = params.num_tokens;
  s.heads = params.num_heads;
  s.outputs = params.num_outputs;
  s.gate_leaves = params.gate_leaves;
  s.uniform = uniform;
  s.self_active = tier >= 2 && !uniform;
  s.mask_active = s.self_active &&
                  plan.token_mask.size() == static_cast<std::size_t>(params.num_tokens) &&
                  config.attn_mask != "full";
  s.diversity = s.self_active && opts.self_attn_gradients && config.lambda_div > 0.0 &&
                s.heads > 1 && work.head_map_valid;
  s.eta = tier >= 2 ? config.eta_attn : 0.0;
  s.lambda_ent = static_cast<float>(config.lambda_ent);
  s.eps = static_cast<float>(config.eps_damping);
  s.inv_rows = 1.0 / std::max<std::int32_t>(num_rows, 1);
  s.uniform_log_alpha = -std::log(static_cast<float>(s.tokens));
  s.loss_only = loss_only;
  // A single token's readout is trivial (alpha 1): the scalar loops are cheaper there.
  s.readout_lanes =
      AttentionLanesActive() && s.tokens > 1 && s.tokens <= kLaneTokens && s.heads <= kLaneHeads;
  s.self_softmax_lanes = s.self_active && s.readout_lanes;
  s.lanes = s.self_softmax_lanes && s.outputs == 1;
  s.self_scratch = s.self_active && !work.has_refit_arrays();
  s.mixed_scratch = !loss_only && !work.has_refit_arrays();
  s.readout_scratch = !loss_only && !work.has_readout_arrays();
  return s;
}

// Calls run(rows) with the RowForward instantiation for the pass's shape: tier 0 (one token and
// head) and the default attentive block (8 tokens, 2 heads), each with one output, have their
// own; every other shape reads its sizes at run time.
template <typename RunFn>
void DispatchShape(const PassSetup& s, const BlockParams& params, const ReadoutLUT& readout,
                   const SelfAttnLUT& self, const TokenPlan& plan,
                   const std::vector<double>& diversity, const std::vector<double>& grad,
                   const std::vector<double>& hess, const ForwardOpts& opts, BlockWork& work,
                   RunFn&& run) {
  if (s.tokens == 1 && s.heads == 1 && s.outputs == 1) {
    run(RowForward<1, 1, 1>(s, params, readout, self, plan.token_mask, diversity, grad, hess, opts,
                            work));
  } else if (s.tokens == 8 && s.heads == 2 && s.outputs == 1) {
    run(RowForward<8, 2, 1>(s, params, readout, self, plan.token_mask, diversity, grad, hess, opts,
                            work));
  } else {
    run(RowForward<0, 0, 0>(s, params, readout, self, plan.token_mask, diversity, grad, hess, opts,
                            work));
  }
}

// Whether every leaf id of the rows [first, first + count) lies in its tree's range.
bool RowsInRange(const BlockWork& work, const BlockParams& params, std::int64_t first,
                 int count) {
  const int tokens = params.num_tokens;
  for (int t = 0; t <= tokens; ++t) {
    const std::int16_t* leaf = work.leaf.data() + t * static_cast<std::int64_t>(work.num_rows);
    const int range = t < tokens ? params.token_leaves[t] : params.gate_leaves;
    for (int r = 0; r < count; ++r) {
      const int l = leaf[first + r];
      if (l < 0 || l >= range) return false;
    }
  }
  return true;
}

std::int64_t RowCost(const PassSetup& s) {
  return static_cast<std::int64_t>(s.heads) * s.tokens * (s.tokens + s.outputs) + 1;
}

}  // namespace

void AttentionEngine::Forward(const BlockParams& params, const ReadoutLUT& readout,
                              const SelfAttnLUT& self, const std::vector<double>& grad,
                              const std::vector<double>& hess, BlockWork& work, bool uniform,
                              const ForwardOpts& opts) const {
  PassSetup s = MakeSetup(config_, plan_, num_rows_, params, work, uniform, opts, false);
  s.readout_rows =
      s.readout_lanes && !s.uniform && (opts.recompute_readout || s.readout_scratch);
  // A pass that keeps neither the attention nor the mixed values nor statistics (the pass over
  // all rows of a block refitted on the attention sample) needs of a row only what the block
  // kernel of prediction computes, and its weights.
  s.block_rows = s.readout_rows && s.outputs == 1 && s.readout_scratch && s.mixed_scratch &&
                 !opts.readout_gradients && !opts.self_attn_gradients &&
                 (!s.self_active || self.max_leaves == readout.max_leaves);
  PassLanes pass_lanes{};
  RowsBlockLanes block_rows{};
  if (s.block_rows) {
    pass_lanes = MakePassLanes(s, params, plan_.token_mask);
    block_rows.tokens = s.tokens;
    block_rows.heads = s.heads;
    block_rows.gate_leaves = s.gate_leaves;
    block_rows.max_leaves = readout.max_leaves;
    block_rows.readout = readout.table.data();
    block_rows.rho = params.rho.data();
    block_rows.leaf_value = params.leaf_value.data();
    block_rows.pass = &pass_lanes;
    block_rows.self = s.self_active;
    block_rows.self_table = s.self_active ? self.table.data() : nullptr;
    block_rows.self_query = nullptr;
    block_rows.self_key = nullptr;
    block_rows.pair_bias = nullptr;
    block_rows.mask = s.mask_active ? pass_lanes.mask : nullptr;
    block_rows.d = params.d_attn;
    block_rows.scale = 0.0f;
    block_rows.rho_a = params.rho_a.data();
    block_rows.eta = s.eta;
  }
  ReadoutRows readout_rows{s.tokens, s.heads, s.gate_leaves, readout.max_leaves,
                           readout.table.data(), params.token_leaves.data()};
  const std::int64_t attn = static_cast<std::int64_t>(s.heads) * s.tokens;
  std::vector<double> diversity;
  if (s.diversity) {
    DiversityGradient(work.head_map, s.heads, s.tokens, config_.lambda_div, diversity);
  }
  DispatchShape(
      s, params, readout, self, plan_, diversity, grad, hess, opts, work, [&](const auto& rows) {
        ForEachChunk(num_rows_, RowCost(s), [&](int, std::int64_t begin, std::int64_t end) {
          RowScratch scratch(s);
          for (std::int64_t first = begin; first < end; first += kLaneTokens) {
            const std::int64_t last = std::min<std::int64_t>(first + kLaneTokens, end);
            scratch.group_first = first;
            const int count = static_cast<int>(last - first);
            if (s.block_rows && RowsInRange(work, params, first, count)) {
              const std::int64_t tokens = s.tokens;
              const RowsWeights weights{
                  work.token_weight.data() + first * tokens,
                  opts.compute_effective_weight ? work.effective_weight.data() + first * tokens
                                                : nullptr};
              alignas(32) double y[kLaneTokens];
              BlockRowsLanes(block_rows, work.leaf.data() + first, work.num_rows, count, y,
                             nullptr, &weights);
              for (int r = 0; r < count; ++r) {
                const std::int64_t i = first + r;
                work.output[i] = y[r];
                work.residual[i] = std::fma(hess[i], y[r], grad[i]);
              }
              continue;
            }
            if (s.readout_rows) {
              float* alpha = s.readout_scratch ? scratch.group_alpha.data()
                                               : work.alpha.data() + first * attn;
              float* log_alpha = s.readout_scratch ? scratch.group_log_alpha.data()
                                                   : work.log_alpha.data() + first * attn;
              ReadoutRowsLanes(readout_rows, work.leaf.data() + first, work.num_rows, count,
                               alpha, log_alpha);
            }
            for (std::int64_t i = first; i < last; ++i) rows.Run(i, scratch);
          }
        });
      });

  if (s.self_active && !s.self_scratch && opts.recompute_self_attn && opts.collect_head_maps &&
      config_.lambda_div > 0.0 && s.heads > 1) {
    CollectHeadMaps(work.self_attn, num_rows_, s.heads, s.tokens, work.head_map);
    if (collective_ != nullptr && collective_->size() > 1) {
      // The maps are means over rows: back to sums, summed over the workers, over all rows.
      std::vector<double> sums(work.head_map.size() + 1);
      for (std::size_t e = 0; e < work.head_map.size(); ++e) {
        sums[e] = work.head_map[e] * num_rows_;
      }
      sums.back() = num_rows_;
      collective_->AllReduceSum(sums.data(), sums.size());
      const double inv_n = 1.0 / std::max(sums.back(), 1.0);
      for (std::size_t e = 0; e < work.head_map.size(); ++e) work.head_map[e] = sums[e] * inv_n;
    }
    work.head_map_valid = true;
  }
}

double AttentionEngine::ForwardLoss(const BlockParams& params, const ReadoutLUT& readout,
                                    const SelfAttnLUT& self, const std::vector<double>& grad,
                                    const std::vector<double>& hess, BlockWork& work) const {
  // Readout and self-attention recomputed; no effective weights, statistics or head maps.
  ForwardOpts opts{};
  opts.compute_effective_weight = false;
  opts.readout_gradients = false;
  opts.self_attn_gradients = false;
  opts.collect_head_maps = false;
  const PassSetup s = MakeSetup(config_, plan_, num_rows_, params, work, false, opts, true);
  const bool entropy = config_.lambda_ent > 0.0;
  const double lambda_ent = config_.lambda_ent;
  const int attn = s.heads * s.tokens;
  const std::vector<double> no_diversity;
  double partial[kNumChunks];
  DispatchShape(
      s, params, readout, self, plan_, no_diversity, grad, hess, opts, work, [&](const auto& rows) {
        ForEachChunk(num_rows_, RowCost(s), [&](int c, std::int64_t begin, std::int64_t end) {
          RowScratch x(s);
          double acc = 0.0;
          for (std::int64_t i = begin; i < end; ++i) {
            rows.Run(i, x);
            const std::size_t base = static_cast<std::size_t>(i) * s.outputs;
            acc = AddRowLoss<0, 0>(acc, grad.data() + base, hess.data() + base, x.row_output.data(),
                                   s.outputs, x.row_alpha.data(), x.row_log_alpha.data(), attn,
                                   entropy, lambda_ent);
          }
          partial[c] = acc;
        });
      });
  // The chunk sums added in chunk order, as ChunkedAccumulate does.
  double total = 0.0;
  for (int c = 0; c < kNumChunks; ++c) total += partial[c];
  return total;
}

}  // namespace tarnlight
