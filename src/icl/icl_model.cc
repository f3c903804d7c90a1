// The parameter store of the in-context network: mode selection from the configuration, the
// tensor list in registration order, lookup by name and the seeded initialisation.
#include "icl/icl_model.h"

#include <cmath>

#include "core/random.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {
namespace {

bool IsRegressionObjective(const std::string& objective) {
  // The factory's regression aliases select regression mode as well: embedding a continuous
  // label as a class index would be meaningless.
  for (const char* name :
       {"regression", "huber", "quantile", "mae", "regression_l2", "mse", "regression_l1"}) {
    if (objective == name) return true;
  }
  return false;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const std::string tail(suffix);
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void RegisterAttention(IclModel* model, const std::string& prefix, std::size_t w) {
  model->Register(prefix + ".ln_g", w, false);
  model->Register(prefix + ".ln_b", w, false);
  model->Register(prefix + ".Wq", w * w, true);
  model->Register(prefix + ".Wk", w * w, true);
  model->Register(prefix + ".Wv", w * w, true);
  model->Register(prefix + ".Wo", w * w, true);
}

void RegisterFeedForward(IclModel* model, const std::string& prefix, std::size_t w,
                         std::size_t mult) {
  const std::size_t h = w * mult;
  model->Register(prefix + ".ln_g", w, false);
  model->Register(prefix + ".ln_b", w, false);
  model->Register(prefix + ".W1", w * h, true);
  model->Register(prefix + ".b1", h, false);
  model->Register(prefix + ".W2", h * w, true);
  model->Register(prefix + ".b2", w, false);
}

// Standard deviation of a sampled slot, or 0 when the slot keeps its zeros. The fan-in of each
// matrix is recovered from its size.
double InitStd(const ParamSlot& slot, const IclDims& dims) {
  const double size = static_cast<double>(slot.size);
  const double m = dims.ffn_mult;
  const double two_r = 2.0 * dims.ResidualScale();
  const double d = dims.d_model;
  const double r = dims.row_dim;
  const std::string& name = slot.name;
  if (EndsWith(name, ".Wq") || EndsWith(name, ".Wk") || EndsWith(name, ".Wv")) {
    return 1.0 / std::sqrt(std::round(std::sqrt(size)));
  }
  if (EndsWith(name, ".Wo")) {
    return 1.0 / (std::sqrt(std::round(std::sqrt(size))) * std::sqrt(two_r));
  }
  if (EndsWith(name, ".W2")) {
    return 1.0 / (std::sqrt(std::round(std::sqrt(size / m)) * m) * std::sqrt(two_r));
  }
  if (EndsWith(name, ".W1")) return 1.0 / std::sqrt(std::round(std::sqrt(size / m)));
  if (name == "rc.Wc" || name == "emb.w_col" || name == "rc.u") return 1.0 / std::sqrt(d);
  if (name == "rc.Wz") return 1.0 / std::sqrt(d * dims.cls_queries);
  if (name == "hd.W" || name == "lb.Wy" || name == "lb.wy") return 1.0 / std::sqrt(r);
  return 0.0;
}

}  // namespace

IclDims IclDims::FromConfig(const Config& config, std::int32_t num_features) {
  IclDims dims;
  dims.num_features = num_features;
  dims.d_model = config.icl_d_model;
  dims.row_dim = config.icl_row_dim;
  dims.grid_layers = config.icl_grid_layers;
  dims.icl_layers = config.icl_icl_layers;
  dims.heads = config.icl_heads;
  dims.cls_queries = config.icl_cls_queries;
  dims.ffn_mult = config.icl_ffn_mult;
  if (IsRegressionObjective(config.objective)) {
    dims.classification = false;
    dims.num_classes = 0;
    dims.num_outputs = 1;
  } else {
    // A binary problem has two label classes to embed but a single output logit.
    dims.classification = true;
    dims.num_classes = config.num_class > 1 ? config.num_class : 2;
    dims.num_outputs = config.num_class > 1 ? config.num_class : 1;
  }
  return dims;
}

void IclModel::Register(const std::string& name, std::size_t size, bool decay) {
  ParamSlot slot;
  slot.name = name;
  slot.offset = weights.size();
  slot.size = size;
  slot.decay = decay;
  index.emplace_back(name, slots.size());
  slots.push_back(std::move(slot));
  weights.resize(weights.size() + size, 0.0f);
}

std::size_t IclModel::Off(const std::string& name) const {
  for (const auto& entry : index) {
    if (entry.first == name) return slots[entry.second].offset;
  }
  throw TrainError("IclModel: unknown tensor '" + name + "'");
}

void IclModel::Build(const IclDims& new_dims) {
  dims = new_dims;
  weights.clear();
  slots.clear();
  index.clear();
  const std::size_t f = dims.num_features;
  const std::size_t d = dims.d_model;
  const std::size_t r = dims.row_dim;
  const std::size_t q = dims.cls_queries;
  const std::size_t m = dims.ffn_mult;

  Register("emb.w_col", f * d, false);
  Register("emb.b_col", f * d, false);
  Register("emb.u_miss", d, false);
  for (int i = 0; i < dims.grid_layers; ++i) {
    const std::string prefix = "g" + std::to_string(i);
    RegisterAttention(this, prefix + ".fa", d);
    RegisterAttention(this, prefix + ".sa", d);
    RegisterFeedForward(this, prefix + ".ff", d, m);
  }
  Register("rc.ln_g", d, false);
  Register("rc.ln_b", d, false);
  Register("rc.u", q * d, false);
  Register("rc.Wc", d * d, true);
  Register("rc.Wz", q * d * r, true);
  Register("rc.bz", r, false);
  if (dims.classification) {
    Register("lb.Wy", static_cast<std::size_t>(dims.num_classes) * r, false);
  } else {
    Register("lb.wy", r, false);
    Register("lb.by", r, false);
  }
  Register("lb.u_null", r, false);
  for (int j = 0; j < dims.icl_layers; ++j) {
    const std::string prefix = "t" + std::to_string(j);
    RegisterAttention(this, prefix + ".at", r);
    RegisterFeedForward(this, prefix + ".ff", r, m);
  }
  Register("hd.ln_g", r, false);
  Register("hd.ln_b", r, false);
  Register("hd.W", r * static_cast<std::size_t>(dims.num_outputs), true);
  Register("hd.b", dims.num_outputs, false);
}

void IclModel::Init(std::uint64_t seed) {
  Rng rng((seed ^ 0x1c1b5ULL) + 0x9e3779b97f4a7c16ULL);
  constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
  for (const ParamSlot& slot : slots) {
    float* w = weights.data() + slot.offset;
    if (EndsWith(slot.name, ".ln_g")) {
      for (std::size_t k = 0; k < slot.size; ++k) w[k] = 1.0f;
      continue;
    }
    const double sd = InitStd(slot, dims);
    if (sd == 0.0) continue;
    for (std::size_t k = 0; k < slot.size; ++k) {
      // Box-Muller, cosine half only: every value consumes exactly two draws.
      const double u1 = rng.NextUnit();
      const double u2 = rng.NextUnit();
      const double rho = std::sqrt(-2.0 * std::log(u1 < 1e-12 ? 1e-12 : u1));
      w[k] = static_cast<float>(std::cos(kTwoPi * u2) * rho * sd);
    }
  }
}

}  // namespace icl
}  // namespace tarnlight
