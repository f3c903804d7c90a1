// Writing and reading the version-4 header and body of tier-5 models. Reading never allocates
// more than the remaining bytes can fill: the weight count is compared with the count the
// stored dimensions define (computed without building the network) and with the bytes left
// before the network is built, and each snapshot array is checked before it is sized.
#include "io/tier5_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "icl/icl_saved.h"
#include "io/model_body.h"
#include "io/model_check.h"
#include "io/model_header.h"
#include "tarnlight/errors.h"

namespace tarnlight {

namespace {

constexpr std::uint8_t kIclEngineTag = 1;
// Bound on every size but the feature, class and output counts before the weight count is
// computed, so that the products cannot overflow.
constexpr std::int32_t kMaxCountableSize = 4096;

[[noreturn]] void FailDims() { throw IOError("v4 model: dimensions out of range"); }

bool InRange(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

// Sizes that can be counted: non-negative, and small enough for CountWeights.
void CheckCountable(const icl::IclDims& d) {
  if (d.num_features < 0 || d.num_classes < 0 || d.num_outputs < 0) FailDims();
  for (const std::int32_t v :
       {d.d_model, d.row_dim, d.grid_layers, d.icl_layers, d.heads, d.cls_queries, d.ffn_mult}) {
    if (!InRange(v, 0, kMaxCountableSize)) FailDims();
  }
}

// The sizes the configuration admits (no writer produces others), and a mode whose class and
// output counts agree: regression has no classes and one output, a binary model two classes
// and one logit, a multiclass model one logit per class.
void CheckUsable(const icl::IclDims& d) {
  const bool shape_ok = InRange(d.heads, 1, 8) && InRange(d.d_model, 8, 256) &&
                        d.d_model % d.heads == 0 && InRange(d.row_dim, 8, 512) &&
                        d.row_dim % d.heads == 0 && InRange(d.grid_layers, 1, 8) &&
                        InRange(d.icl_layers, 1, 12) && InRange(d.ffn_mult, 1, 4) &&
                        InRange(d.cls_queries, 1, 16) && d.num_features >= 1;
  const bool mode_ok = d.classification
                           ? d.num_classes >= 2 && (d.num_outputs == d.num_classes ||
                                                    (d.num_classes == 2 && d.num_outputs == 1))
                           : d.num_classes == 0 && d.num_outputs == 1;
  if (!shape_ok || !mode_ok) FailDims();
}

[[noreturn]] void FailTruncated() { throw IOError("v4 model: truncated snapshot"); }

// Checks that `count` elements of `bytes` each remain.
void RequireElements(const ByteReader& in, std::uint64_t count, std::size_t bytes) {
  if (count > in.Remaining() / bytes) FailTruncated();
}

[[noreturn]] void FailUnwritable(const std::string& what) {
  throw IOError("Cannot save model: the tier-5 " + what);
}

}  // namespace

std::string Tier5HeaderText(const Tier5Model& model) {
  HeaderBuilder header;
  header.AddString("objective", model.saved->objective);
  header.AddInt("num_class", model.saved->num_class);
  header.AddInt("tier", 5);
  return header.Finish();
}

void WriteTier5Body(std::vector<std::uint8_t>& out, const Tier5Model& model) {
  const icl::IclSaved& saved = *model.saved;
  const icl::IclDims& d = saved.model.dims;
  const icl::ContextSnapshot& s = saved.context;
  const std::size_t c = s.num_rows < 0 ? 0 : static_cast<std::size_t>(s.num_rows);
  const std::size_t cells = c * static_cast<std::size_t>(s.num_features < 0 ? 0 : s.num_features);
  if (saved.model.weights.size() != icl::IclModel::CountWeights(d)) {
    FailUnwritable("weights do not match the network's dimensions");
  }
  if (s.num_rows < 0 || s.num_features != d.num_features || s.x.size() != cells ||
      s.missing.size() != cells || s.y.size() != c || s.rows.size() != c) {
    FailUnwritable("context snapshot does not match its row and feature counts");
  }

  WriteU8(out, kIclEngineTag);
  for (const std::int32_t v : {d.num_features, d.num_classes, d.num_outputs, d.d_model, d.row_dim,
                               d.grid_layers, d.icl_layers, d.heads, d.cls_queries, d.ffn_mult}) {
    WriteI32(out, v);
  }
  WriteU8(out, d.classification ? 1 : 0);
  WriteF64(out, saved.model.label_mean);
  WriteF64(out, saved.model.label_std);
  WriteU32(out, static_cast<std::uint32_t>(saved.model.weights.size()));
  for (const float w : saved.model.weights) WriteF32(out, w);
  WriteI32(out, s.num_rows);
  WriteI32(out, s.num_features);
  for (const float v : s.x) WriteF32(out, v);
  out.insert(out.end(), s.missing.begin(), s.missing.end());
  for (const float v : s.y) WriteF32(out, v);
  for (const std::int32_t r : s.rows) WriteI32(out, r);
}

Tier5Model ReadTier5Model(ByteReader& in, const std::string& header) {
  if (in.Remaining() == 0 || in.ReadU8() != kIclEngineTag) {
    throw IOError("v4 model: unknown engine_tag (expected 1 = ICL)");
  }
  auto saved = std::make_shared<icl::IclSaved>();
  icl::IclDims dims;
  for (std::int32_t* v :
       {&dims.num_features, &dims.num_classes, &dims.num_outputs, &dims.d_model, &dims.row_dim,
        &dims.grid_layers, &dims.icl_layers, &dims.heads, &dims.cls_queries, &dims.ffn_mult}) {
    *v = in.ReadI32();
  }
  dims.classification = in.ReadU8() != 0;
  CheckCountable(dims);

  icl::IclModel& model = saved->model;
  model.label_mean = in.ReadF64();
  model.label_std = in.ReadF64();
  const std::uint32_t num_weights = in.ReadU32();
  if (num_weights != icl::IclModel::CountWeights(dims)) {
    throw IOError("v4 model: weight count mismatch (corrupted dims?)");
  }
  CheckUsable(dims);
  if (num_weights > in.Remaining() / 4) {
    throw IOError("v4 model: weights run past the end of the data");
  }
  model.Build(dims);
  for (float& w : model.weights) w = in.ReadF32();
  CheckFinite("tier-5 weight", model.weights.data(), model.weights.size());
  CheckFinite("tier-5 label scale", &model.label_mean, 1);
  CheckFinite("tier-5 label scale", &model.label_std, 1);

  icl::ContextSnapshot& s = saved->context;
  s.num_rows = in.ReadI32();
  s.num_features = in.ReadI32();
  if (s.num_rows < 0 || s.num_features != dims.num_features) {
    throw IOError("v4 model: context snapshot shape mismatch");
  }
  const std::uint64_t rows = static_cast<std::uint64_t>(s.num_rows);
  const std::uint64_t cells = rows * static_cast<std::uint64_t>(s.num_features);
  RequireElements(in, cells, 4);
  s.x.resize(cells);
  for (float& v : s.x) v = in.ReadF32();
  RequireElements(in, cells, 1);
  in.ReadBytes(cells, s.missing);
  RequireElements(in, rows, 8);  // the labels and the row indices
  s.y.resize(rows);
  for (float& v : s.y) v = in.ReadF32();
  s.rows.resize(rows);
  for (std::int32_t& r : s.rows) r = in.ReadI32();
  CheckFinite("tier-5 context value", s.x.data(), s.x.size());
  CheckFinite("tier-5 context label", s.y.data(), s.y.size());

  saved->objective = HeaderString(header, "objective");
  // An absent class count means one, as in a default configuration.
  const bool has_num_class = header.find("\"num_class\":") != std::string::npos;
  saved->num_class = has_num_class ? HeaderInt(header, "num_class") : 1;

  Tier5Model result;
  ReadBinMapperSection(in, result.bin_mappers);
  if (!result.bin_mappers.empty() &&
      result.bin_mappers.size() != static_cast<std::size_t>(dims.num_features)) {
    throw IOError("v4 model: " + std::to_string(result.bin_mappers.size()) +
                  " bin mappers for a network of " + std::to_string(dims.num_features) +
                  " features");
  }
  ReadColumnNamesSection(in, static_cast<std::size_t>(dims.num_features), result.columns);
  result.num_outputs = dims.num_outputs;
  result.config.objective = saved->objective;
  result.config.num_class = saved->num_class;
  result.config.tier = 5;
  result.saved = std::move(saved);
  return result;
}

}  // namespace tarnlight
