// Sizes of the in-context network (IclDims) and its named-tensor parameter store (IclModel):
// every weight lives in one flat float vector, each tensor is a named slice registered by Build
// and found by name with Off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tarnlight/config.h"

namespace tarnlight {
namespace icl {

// The most floats of cell embeddings a row holds before FromConfig narrows the cells.
constexpr std::int64_t kRowCellFloats = 4096;

// Every size the network needs. The defaults equal the Config defaults.
struct IclDims {
  std::int32_t num_features = 0;
  std::int32_t num_classes = 2;  // label classes for the label embedding; 0 in regression
  std::int32_t num_outputs = 1;  // output width per row
  std::int32_t d_model = 64;
  std::int32_t row_dim = 128;
  std::int32_t grid_layers = 3;
  std::int32_t icl_layers = 4;
  std::int32_t heads = 4;
  std::int32_t cls_queries = 4;
  std::int32_t ffn_mult = 2;
  bool classification = true;

  // Copies the tier-5 sizes of `config`, sets the feature count and derives the mode from the
  // objective name. icl_d_model is the widest cell embedding: while F * d_model exceeds
  // kRowCellFloats, d_model is halved as long as each head keeps 8 or more columns (65 to 128
  // features: 32). Validates nothing (Config::Validate owns the ranges).
  static IclDims FromConfig(const Config& config, std::int32_t num_features);

  // Number of residual branches plus two; scales the output projections at initialisation.
  std::int32_t ResidualScale() const { return 3 * grid_layers + 2 * icl_layers + 2; }
};

// One registered tensor: a slice of IclModel::weights.
struct ParamSlot {
  std::string name;
  std::size_t offset = 0;
  std::size_t size = 0;
  bool decay = false;  // weight matrices only; the optimiser decays nothing else
};

// The parameter store. Matrices are row-major; projection matrices map an a-vector to a
// b-vector by v -> v * W (first dimension is the input side).
struct IclModel {
  double label_mean = 0.0;  // regression label standardisation
  double label_std = 1.0;
  IclDims dims;
  std::vector<float> weights;
  std::vector<ParamSlot> slots;
  std::vector<std::pair<std::string, std::size_t>> index;  // name -> position in slots

  // Appends a zero-filled tensor at the end of `weights`.
  void Register(const std::string& name, std::size_t size, bool decay);

  // Offset of the named tensor; throws TrainError when no slot carries that name.
  std::size_t Off(const std::string& name) const;

  // Replaces the dimensions and registers the full tensor list for them, all zero. Keeps the
  // label standardisation.
  void Build(const IclDims& new_dims);

  // The length of `weights` after Build(dims), computed without allocating it. Every size must
  // be non-negative and small enough for the products to fit in size_t.
  static std::size_t CountWeights(const IclDims& dims);

  // Overwrites the tensors with their initial values drawn from a stream seeded by `seed`.
  void Init(std::uint64_t seed);
};

}  // namespace icl
}  // namespace tarnlight
