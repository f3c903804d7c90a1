// The parameter store of the in-context network: mode selection from the configuration, the
// tensor list in registration order, lookup by name and the seeded initialisation.
#include "icl/icl_model.h"

#include <cmath>
#include <functional>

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

// Receives each tensor of the list as (name, size, decay).
using TensorSink = std::function<void(const std::string&, std::size_t, bool)>;

void ListAttention(const TensorSink& sink, const std::string& prefix, std::size_t w) {
  sink(prefix + ".ln_g", w, false);
  sink(prefix + ".ln_b", w, false);
  sink(prefix + ".Wq", w * w, true);
  sink(prefix + ".Wk", w * w, true);
  sink(prefix + ".Wv", w * w, true);
  sink(prefix + ".Wo", w * w, true);
}

void ListFeedForward(const TensorSink& sink, const std::string& prefix, std::size_t w,
                     std::size_t mult) {
  const std::size_t h = w * mult;
  sink(prefix + ".ln_g", w, false);
  sink(prefix + ".ln_b", w, false);
  sink(prefix + ".W1", w * h, true);
  sink(prefix + ".b1", h, false);
  sink(prefix + ".W2", h * w, true);
  sink(prefix + ".b2", w, false);
}

// The tensor list in registration order. Build registers it; CountWeights only adds the sizes,
// so the two can never disagree.
void ListTensors(const IclDims& dims, const TensorSink& sink) {
  const std::size_t f = dims.num_features;
  const std::size_t d = dims.d_model;
  const std::size_t r = dims.row_dim;
  const std::size_t q = dims.cls_queries;
  const std::size_t m = dims.ffn_mult;

  sink("emb.w_col", f * d, false);
  sink("emb.b_col", f * d, false);
  sink("emb.u_miss", d, false);
  for (int i = 0; i < dims.grid_layers; ++i) {
    const std::string prefix = "g" + std::to_string(i);
    ListAttention(sink, prefix + ".fa", d);
    ListAttention(sink, prefix + ".sa", d);
    ListFeedForward(sink, prefix + ".ff", d, m);
  }
  sink("rc.ln_g", d, false);
  sink("rc.ln_b", d, false);
  sink("rc.u", q * d, false);
  sink("rc.Wc", d * d, true);
  sink("rc.Wz", q * d * r, true);
  sink("rc.bz", r, false);
  if (dims.classification) {
    sink("lb.Wy", static_cast<std::size_t>(dims.num_classes) * r, false);
  } else {
    sink("lb.wy", r, false);
    sink("lb.by", r, false);
  }
  sink("lb.u_null", r, false);
  for (int j = 0; j < dims.icl_layers; ++j) {
    const std::string prefix = "t" + std::to_string(j);
    ListAttention(sink, prefix + ".at", r);
    ListFeedForward(sink, prefix + ".ff", r, m);
  }
  sink("hd.ln_g", r, false);
  sink("hd.ln_b", r, false);
  sink("hd.W", r * static_cast<std::size_t>(dims.num_outputs), true);
  sink("hd.b", dims.num_outputs, false);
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
  // Wide tables get narrower cells: the cell width is halved while a row holds more than
  // kRowCellFloats of them and each head keeps at least 8 columns.
  while (static_cast<std::int64_t>(num_features) * dims.d_model > kRowCellFloats &&
         dims.d_model % (2 * config.icl_heads) == 0 && dims.d_model / 2 / config.icl_heads >= 8) {
    dims.d_model /= 2;
  }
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
  ListTensors(dims, [this](const std::string& name, std::size_t size, bool decay) {
    Register(name, size, decay);
  });
}

std::size_t IclModel::CountWeights(const IclDims& dims) {
  std::size_t total = 0;
  ListTensors(dims, [&total](const std::string&, std::size_t size, bool) { total += size; });
  return total;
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
