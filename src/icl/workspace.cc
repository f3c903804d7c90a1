// Sizing of the in-context network's workspace: every buffer is resized together, so a pass
// never finds one buffer sized for a different row count or network than another.
#include "icl/workspace.h"

#include <algorithm>

namespace tarnlight {
namespace icl {
namespace {

bool SameSizes(const IclDims& a, const IclDims& b) {
  return a.num_features == b.num_features && a.num_outputs == b.num_outputs &&
         a.d_model == b.d_model && a.row_dim == b.row_dim && a.grid_layers == b.grid_layers &&
         a.icl_layers == b.icl_layers && a.cls_queries == b.cls_queries && a.ffn_mult == b.ffn_mult;
}

// The row-level buffers for n rows, with `layers` in-context layers of kept activations.
void SizeRowLevel(const IclDims& dims, std::size_t n, int layers, Workspace* ws) {
  const std::size_t nr = n * dims.row_dim;
  const std::size_t m = dims.ffn_mult;
  for (auto* v :
       {&ws->row_embed, &ws->row_stream, &ws->row_norm_out, &ws->row_branch_out, &ws->hd_xhat}) {
    v->assign(nr, 0.0f);
  }
  ws->icl.resize(layers);
  for (IclActs& a : ws->icl) {
    for (auto* v : {&a.at_xhat, &a.at_q, &a.at_k, &a.at_v, &a.at_ctx, &a.ff_xhat}) {
      v->assign(nr, 0.0f);
    }
    a.ff_hidden.assign(nr * m, 0.0f);
    a.at_rstd.assign(n, 0.0f);
    a.ff_rstd.assign(n, 0.0f);
  }
  ws->hd_rstd.assign(n, 0.0f);
  ws->logits.assign(n * dims.num_outputs, 0.0f);
}

}  // namespace

void Workspace::Ensure(const IclDims& dims, std::int32_t rows) {
  // Besides the row capacity and the layer counts, every other size must match too: a
  // workspace sized for a narrower network would be read past its end.
  // Whether buffers for n rows keep the grid's q, k, v and hidden layers.
  const auto keeps = [&](std::int64_t n) {
    return n * dims.num_features * dims.d_model * (6 + dims.ffn_mult) * dims.grid_layers <=
           kept_grid_limit;
  };
  if (!context_pass && capacity >= rows && static_cast<int>(grid.size()) == dims.grid_layers &&
      static_cast<int>(icl.size()) == dims.icl_layers && SameSizes(sized_for, dims) &&
      keeps(capacity) == keep_grid) {
    return;
  }
  const bool keep = keeps(rows);
  keep_grid = keep;
  capacity = rows;
  sized_for = dims;
  context_pass = false;
  const std::size_t n = static_cast<std::size_t>(rows);
  const std::size_t c = n * dims.num_features;
  const std::size_t d = dims.d_model;
  const std::size_t r = dims.row_dim;
  const std::size_t m = dims.ffn_mult;
  const std::size_t q = dims.cls_queries;
  const std::size_t cd = c * d;
  const std::size_t nr = n * r;

  for (auto* v : {&cells, &norm_out, &branch_out, &rc_xhat, &rc_values}) v->assign(cd, 0.0f);
  ffn_act.assign(std::max(cd * m, nr * m), 0.0f);
  grid.resize(dims.grid_layers);
  const std::size_t shared_qkv = keep ? 0 : cd;
  for (auto* v : {&cell_q, &cell_k, &cell_v}) v->assign(shared_qkv, 0.0f);
  cell_hidden.assign(shared_qkv * m, 0.0f);
  const std::size_t kept = keep ? cd : 0;
  for (GridActs& g : grid) {
    for (auto* v : {&g.fa_xhat, &g.fa_ctx, &g.sa_xhat, &g.sa_ctx, &g.ff_xhat}) v->assign(cd, 0.0f);
    for (auto* v : {&g.fa_rstd, &g.sa_rstd, &g.ff_rstd}) v->assign(c, 0.0f);
    for (auto* v : {&g.fa_q, &g.fa_k, &g.fa_v, &g.sa_q, &g.sa_k, &g.sa_v}) v->assign(kept, 0.0f);
    g.ff_hidden.assign(kept * m, 0.0f);
  }
  rc_rstd.assign(c, 0.0f);
  rc_probs.assign(c * q, 0.0f);
  rc_score_grad.assign(c * q, 0.0f);
  rc_pooled.assign(n * q * d, 0.0f);
  SizeRowLevel(dims, n, dims.icl_layers, this);

  for (auto* v : {&g_cells, &g_ctx, &g_norm}) v->assign(cd, 0.0f);
  g_cell_work.assign(cd * std::max<std::size_t>(3, m), 0.0f);
  for (auto* v :
       {&g_rows, &g_row_branch, &g_row_ctx, &g_row_q, &g_row_k, &g_row_v, &g_row_norm, &g_embed}) {
    v->assign(nr, 0.0f);
  }
  g_row_hidden.assign(nr * m, 0.0f);
  g_pooled.assign(n * q * d, 0.0f);
  const std::size_t largest_matrix =
      std::max({d * d * m, r * r * m, q * d * r, r * static_cast<std::size_t>(dims.num_outputs)});
  transposed.assign(largest_matrix, 0.0f);
}

void Workspace::EnsureContextPass(const IclDims& dims, std::int32_t rows) {
  // Start from nothing, so that no buffer of an earlier training-sized pass stays allocated.
  *this = Workspace();
  capacity = rows;
  sized_for = dims;
  context_pass = true;
  const std::size_t n = static_cast<std::size_t>(rows);
  cells.assign(n * dims.num_features * dims.d_model, 0.0f);
  ffn_act.assign(n * dims.row_dim * dims.ffn_mult, 0.0f);
  SizeRowLevel(dims, n, 1, this);
}

}  // namespace icl
}  // namespace tarnlight
