// The tier-5 optimiser: Adam moments in double precision over the single-precision weights,
// weight decay decoupled from the moments (matrices only), and the gradient norm used for
// clipping, reduced over 64 fixed chunks so that it does not depend on the thread count.
#pragma once

#include <cstdint>
#include <vector>

#include "icl/icl_model.h"

namespace tarnlight {
namespace icl {

// Euclidean norm of `grad`: each of the 64 chunks sums its squares in double in index order,
// the chunk sums are added in chunk order.
double GradientNorm(const std::vector<float>& grad);

class AdamW {
 public:
  static constexpr double kBeta1 = 0.9;
  static constexpr double kBeta2 = 0.95;
  static constexpr double kEpsilon = 1e-8;

  // Zero moments for `num_weights` weights.
  explicit AdamW(std::size_t num_weights);

  // One update of every weight of `model` with gradient `grad` scaled by `clip_factor`, at
  // learning rate `lr` and global step `t` (1-based, for the bias corrections). Slots whose
  // `decay` flag is set are also pulled towards zero by lr * weight_decay * weight.
  void Step(IclModel* model, const std::vector<float>& grad, float clip_factor, double lr,
            std::int64_t t, double weight_decay);

 private:
  std::vector<double> first_;
  std::vector<double> second_;
};

}  // namespace icl
}  // namespace tarnlight
