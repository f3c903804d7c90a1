// The in-context network: a transformer that predicts each query row of a batch from the
// labelled context rows before it. Forward fills a Workspace, Loss scores the query rows,
// Backward adds the parameter gradient, and the context cache serves single rows.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "icl/context_cache.h"
#include "icl/icl_model.h"
#include "icl/workspace.h"

namespace tarnlight {
namespace icl {

class IclNetwork {
 public:
  // Receives the keys and values a query attends to while the context pass runs its in-context
  // layers: per layer those of every row (width row_dim).
  using RowSink = std::function<void(int layer, const float* keys, const float* values)>;

  IclDims dims;

  // Runs the batch through the network and fills `ws` (including `logits`). `dropout` is the
  // drop probability of every residual branch; `seed` and `step` only feed its masks.
  void Forward(const IclModel& model, const Batch& batch, Workspace* ws, float dropout,
               std::uint64_t seed, std::uint64_t step) const;

  // Weighted mean loss over the query rows, read from ws.logits. When `grad_out` is given it
  // receives the gradient with respect to all rows * num_outputs logits (0 for context rows).
  double Loss(const IclModel& model, const Batch& batch, const Workspace& ws,
              float* grad_out) const;

  // Adds the gradient of every parameter to `grad` (laid out like model.weights) given the
  // logits' gradient. Must follow the Forward of the same batch with the same dropout, seed
  // and step.
  void Backward(const IclModel& model, const Batch& batch, Workspace* ws, const float* grad_out,
                std::vector<float>* grad, float dropout, std::uint64_t seed,
                std::uint64_t step) const;

  // Runs the context rows alone and keeps the keys and values a query attends to. The grid
  // layers run over chunks of `chunk_rows` rows (0: a size chosen from the feature count), so
  // that only the cells and the cache span the whole context; any chunk size gives the bits of
  // the batch pass.
  void BuildContextCache(const IclModel& model, const ContextSnapshot& snapshot, Workspace* ws,
                         ContextCache* cache, std::int32_t chunk_rows = 0) const;

  // Predicts one row (F normalised values and missing flags) against the cache into
  // num_outputs doubles: logits in classification, label-scale values in regression. When
  // `attention` is given it receives the row's weight on each context row in the last
  // in-context layer, averaged over heads and normalised to sum to 1.
  void PredictRow(const IclModel& model, const ContextCache& cache, const float* x,
                  const std::uint8_t* missing, RowScratch* scratch, double* out,
                  float* attention) const;

  // PredictRow for a block of n rows (x and missing n x F, out n x num_outputs, attention
  // n x C when given), as matrix products against the cache. Every row's result is the same
  // bits whatever block it is predicted in.
  void PredictRows(const IclModel& model, const ContextCache& cache, std::int32_t n, const float* x,
                   const std::uint8_t* missing, RowScratch* scratch, double* out,
                   float* attention) const;

 private:
  // The row stage of a pass whose compressed rows are in ws->row_embed: label embedding and
  // in-context layers into ws->row_stream. With a sink the stage keeps no per-layer activations
  // (the workspace may be sized by Workspace::EnsureContextPass) and reports each layer's keys
  // and values to it instead.
  void RunRowStage(const IclModel& model, const Batch& batch, Workspace* ws, float dropout,
                   std::uint64_t seed, std::uint64_t step, const RowSink* sink) const;
};

}  // namespace icl
}  // namespace tarnlight
