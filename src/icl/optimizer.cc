// Gradient norm and the decoupled-weight-decay Adam update of the tier-5 network.
#include "icl/optimizer.h"

#include <cmath>
#include <limits>

#include "core/parallel.h"
#include "icl/layers.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {

// Reduces a flat gradient to its norm and applies Adam steps to the model's flat weights.
// Gradient, weights and both moment vectors share one index, so an AdamW must be built for the
// model's weight count and kept between steps, as its moments carry over. Step walks the model's
// slots, which decide where weight decay applies.
double GradientNorm(const std::vector<float>& grad) {
  // ChunkedSum indexes with 32-bit integers, so a larger size would not survive the cast below.
  if (grad.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw TrainError("tier=5: too many weights for the gradient norm");
  }
  const double sum = ChunkedSum(static_cast<std::int32_t>(grad.size()), 1, [&](std::int32_t i) {
    const double g = grad[i];
    return g * g;
  });
  return std::sqrt(sum);
}

AdamW::AdamW(std::size_t num_weights) : first_(num_weights, 0.0), second_(num_weights, 0.0) {}

void AdamW::Step(IclModel* model, const std::vector<float>& grad, float clip_factor, double lr,
                 std::int64_t t, double weight_decay) {
  // The moments start at zero, and these divisors undo that bias. At t = 1 they are 0.1 and 0.05,
  // which turns the moments back into g and g * g, so adam is close to 1 or -1. A t of 0 would
  // make both divisors zero.
  const double b1 = 1.0 - std::pow(kBeta1, static_cast<double>(t));
  const double b2 = 1.0 - std::pow(kBeta2, static_cast<double>(t));
  const double kappa = clip_factor;
  float* weights = model->weights.data();
  // Every element is updated on its own, so the partition cannot change the result.
  for (const ParamSlot& slot : model->slots) {
    const double lambda = slot.decay ? weight_decay : 0.0;
    const std::int64_t begin = static_cast<std::int64_t>(slot.offset);
    const std::int64_t end = begin + static_cast<std::int64_t>(slot.size);
    ParallelFor(begin, end, SerialBelow(16), [&](std::int64_t i) {
      const double g = static_cast<double>(grad[i]) * kappa;
      first_[i] = kBeta1 * first_[i] + (1.0 - kBeta1) * g;
      second_[i] = kBeta2 * second_[i] + (1.0 - kBeta2) * (g * g);
      const double w = weights[i];
      const double adam = (first_[i] / b1) / (std::sqrt(second_[i] / b2) + kEpsilon);
      weights[i] = static_cast<float>(w - lr * (lambda * w + adam));
    });
  }
}

}  // namespace icl
}  // namespace tarnlight
