// Version-4 model files of tier-5 models: round trips that predict identically, the short
// header, every rejection of the loader (dimensions, weight count, snapshot shape and
// truncation, bin mappers), the writer's refusals, and a sweep of byte changes and cuts over
// the structural parts of an image, each loaded model predicted through the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "icl/engine.h"
#include "icl/icl_saved.h"
#include "io/serializer.h"
#include "model_fixtures.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

using namespace testing_io;  // NOLINT: fixtures and image helpers
using Image = std::vector<std::uint8_t>;

// Raw rows for the fixture's three mappers, with a missing value.
const std::vector<float> kRows = {-0.7f, 0.3f, 1.0f, 0.2f, NAN, -4.0f, 0.6f, 0.1f, 0.0f};

// Runs the fixture's three rows of three columns through a fresh engine that shares the model's
// saved state. The result holds one value per row and output, so 3 rows with 3 outputs give 9
// values.
std::vector<double> PredictWith(const Tier5Model& model) {
  const icl::IclEngine engine(model.saved);
  return engine.Predict(kRows.data(), 3, 3, model.bin_mappers);
}

// Compares bit patterns rather than values: a NaN equals the same NaN, while 0.0 and -0.0 differ.
// T must be a plain type without padding, as float and double are.
template <typename T>
bool SameBytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Offsets of the version-4 body, from its start: the tag, ten I32 sizes, the mode byte, two
// F64 label constants, W, the weights, then C, F and the snapshot arrays.
struct V4Layout {
  std::size_t body, dims, mode, weight_count, weights, rows, features, x, missing, y, row_ids,
      mappers;

  // Each offset builds on the one before it, so a change to the format has to be followed here in
  // file order. The fixed part puts the mode byte at body + 41, the weight count at body + 58 and
  // the weights at body + 62.
  V4Layout(const Image& image, const Tier5Model& model) {
    const icl::IclSaved& s = *model.saved;
    // The array lengths come from the model in memory, not from the image, so the offsets hold
    // only for an image saved from this very model.
    const std::size_t w = s.model.weights.size();
    const std::size_t cells = s.context.x.size();
    const std::size_t c = s.context.y.size();
    body = BodyOffset(image);
    dims = body + 1;
    mode = dims + 40;
    weight_count = mode + 1 + 16;
    weights = weight_count + 4;
    rows = weights + 4 * w;
    features = rows + 4;
    x = features + 4;
    missing = x + 4 * cells;
    // The missing flags take one byte per cell, unlike the four-byte values before them and the
    // four-byte labels and row ids after them.
    y = missing + cells;
    row_ids = y + 4 * c;
    mappers = row_ids + 4 * c;
  }
  // Offset of the i-th of the ten sizes. The tests below patch 0 (features), 2 (outputs), 3
  // (d_model) and 7 (heads), among others.
  std::size_t Dim(int i) const { return dims + 4 * i; }
};

// The parameter is the objective name and the class count. The name also goes into the file path,
// so two cases with the same objective would write to the same file.
class Tier5RoundTripTest : public ::testing::TestWithParam<std::pair<const char*, int>> {};

TEST_P(Tier5RoundTripTest, LoadedModelPredictsIdentically) {
  const Tier5Model model = Tier5Fixture(GetParam().first, GetParam().second);
  // One file per case: CTest runs the cases in parallel.
  const std::string path = ::testing::TempDir() + "tier5_round_trip_" + GetParam().first + ".tarn";
  const std::size_t bytes = Serializer::SaveToBuffer(model).size();
  ::testing::internal::CaptureStderr();
  Serializer::Save(model, path);
  // std::get throws if the file came back as the other kind of model, which fails the test before
  // any field is compared.
  const Tier5Model loaded = std::get<Tier5Model>(Serializer::LoadFile(path));
  const icl::IclSaved& a = *model.saved;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[TARNLIGHT INFO]  ICL model saved to " + path + " (" + std::to_string(bytes) +
                " bytes)\n[TARNLIGHT INFO]  ICL model loaded from " + path + " (" +
                std::to_string(a.model.weights.size()) + " params, context=5 rows)\n");

  ASSERT_NE(loaded.saved, nullptr);
  const icl::IclSaved& b = *loaded.saved;
  EXPECT_TRUE(SameBytes(b.model.weights, a.model.weights));
  // The label constants are compared as bytes because a difference in the last bit would already
  // change the predictions that have to match below.
  EXPECT_EQ(std::memcmp(&b.model.label_mean, &a.model.label_mean, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&b.model.label_std, &a.model.label_std, sizeof(double)), 0);
  EXPECT_EQ(b.model.slots.size(), a.model.slots.size());
  EXPECT_EQ(b.model.dims.d_model, a.model.dims.d_model);
  EXPECT_EQ(b.model.dims.classification, a.model.dims.classification);
  EXPECT_TRUE(SameBytes(b.context.x, a.context.x));
  EXPECT_EQ(b.context.missing, a.context.missing);
  EXPECT_TRUE(SameBytes(b.context.y, a.context.y));
  EXPECT_EQ(b.context.rows, a.context.rows);
  EXPECT_EQ(b.objective, a.objective);
  EXPECT_EQ(b.num_class, a.num_class);
  EXPECT_EQ(loaded.num_outputs, a.model.dims.num_outputs);
  EXPECT_EQ(loaded.bin_mappers.size(), 3u);

  // Matching fields are not enough: the engine built from the loaded state has to give the same
  // bits, including for the row with a missing value.
  const std::vector<double> before = PredictWith(model);
  ASSERT_EQ(before.size(), 3u * a.model.dims.num_outputs);
  EXPECT_TRUE(SameBytes(PredictWith(loaded), before));
  EXPECT_EQ(Serializer::SaveToBuffer(loaded), Serializer::SaveToBuffer(model));
}

INSTANTIATE_TEST_SUITE_P(Modes, Tier5RoundTripTest,
                         ::testing::Values(std::make_pair("binary", 1),
                                           std::make_pair("multiclass", 3),
                                           std::make_pair("regression", 1)));

TEST(Tier5FileTest, HeaderHoldsOnlyObjectiveClassCountAndTier) {
  Tier5Model model = Tier5Fixture("multiclass", 3);
  model.config.objective = "binary";  // the header follows the saved state, not the config
  const Image image = Serializer::SaveToBuffer(model);
  EXPECT_EQ(PeekU32(image, 4), 4u);
  // The header text starts at byte 12, after the magic, the version and the header's length at
  // four bytes each, and runs up to the body.
  const std::string header(image.begin() + 12, image.begin() + BodyOffset(image));
  EXPECT_EQ(header, "{\"objective\":\"multiclass\",\"num_class\":3,\"tier\":5}");

  const Tier5Model loaded = std::get<Tier5Model>(Serializer::Read(image.data(), image.size()));
  const Config defaults;
  EXPECT_EQ(loaded.config.objective, "multiclass");
  EXPECT_EQ(loaded.config.num_class, 3);
  EXPECT_EQ(loaded.config.tier, 5);
  EXPECT_EQ(loaded.config.num_tokens, defaults.num_tokens);
  EXPECT_EQ(loaded.config.learning_rate, defaults.learning_rate);
  EXPECT_EQ(loaded.config.icl_d_model, defaults.icl_d_model);

  // A header without the class count reads as one class.
  const Image no_count = WithHeader(Serializer::SaveToBuffer(Tier5Fixture("binary", 1)),
                                    "{\"objective\":\"binary\",\"tier\":5}");
  const Tier5Model binary =
      std::get<Tier5Model>(Serializer::Read(no_count.data(), no_count.size()));
  EXPECT_EQ(binary.saved->num_class, 1);
  EXPECT_EQ(binary.config.num_class, 1);
}

TEST(Tier5FileTest, LoaderRejections) {
  const Tier5Model model = Tier5Fixture("binary", 1);
  const Image image = Serializer::SaveToBuffer(model);
  const V4Layout at(image, model);
  const std::string weights = "v4 model: weight count mismatch (corrupted dims?)";
  const std::string dims = "v4 model: dimensions out of range";
  const std::string shape = "v4 model: context snapshot shape mismatch";
  const std::string truncated = "v4 model: truncated snapshot";

  // Overwrites one 32-bit field in a copy of the image. Without the new checksum each case would
  // stop at the CRC error and never reach the check it is meant for.
  auto patched = [&](std::size_t offset, std::uint32_t value) {
    Image changed = image;
    PatchU32(changed, offset, value);
    Reseal(changed);
    return changed;
  };
  // Keeps the first payload bytes and seals them again, so the loader meets data that ends early
  // under a valid checksum.
  auto cut = [&](std::size_t payload) { return WithPayload(image, payload); };
  Image tag = image;
  tag[at.body] = 2;
  Reseal(tag);
  Image regression_mode = image;  // same weight count (2 x r either way), mismatched classes
  regression_mode[at.mode] = 0;
  Reseal(regression_mode);
  // The writer accepts a mapper count that differs from the network's feature count, so this image
  // can be made by a normal save; the refusal comes from the loader.
  Tier5Model two_mappers = model;
  two_mappers.bin_mappers.resize(2);

  // Each image breaks one thing, and the expected message shows which check catches it. A row
  // count of 0xFFFFFFFF is -1 as a signed value and fails the shape check, while 0x7FFFFFFF and 20
  // are valid counts that ask for more data than is there. The cuts end inside an array: x + 7
  // leaves one whole float and three bytes, and row_ids + 19 lacks the last byte of five ids.
  const std::vector<std::pair<Image, std::string>> cases = {
      {tag, "v4 model: unknown engine_tag (expected 1 = ICL)"},
      {cut(at.body), "v4 model: unknown engine_tag (expected 1 = ICL)"},
      {patched(at.Dim(3), 16), weights},  // d_model 8 -> 16
      {patched(at.Dim(3), 9), weights},
      {patched(at.Dim(0), 4), weights},  // num_features
      {patched(at.Dim(2), 2), weights},  // num_outputs
      {patched(at.weight_count, PeekU32(image, at.weight_count) + 1), weights},
      {patched(at.weight_count, 0xFFFFFFFFu), weights},
      {patched(at.Dim(3), 0xFFFFFFF8u), dims},  // d_model -8
      {patched(at.Dim(7), 0x7FFFFFFFu), dims},  // heads
      {patched(at.Dim(7), 3), dims},            // heads that do not divide d_model
      {patched(at.Dim(1), 3), weights},         // three class rows in the label table
      {regression_mode, dims},
      {cut(at.weights + 10), "v4 model: weights run past the end of the data"},
      {patched(at.rows, 0xFFFFFFFFu), shape},
      {patched(at.features, 4), shape},
      {patched(at.rows, 0x7FFFFFFFu), truncated},
      {patched(at.rows, 20), truncated},
      {cut(at.x + 7), truncated},
      {cut(at.missing + 3), truncated},
      {cut(at.y + 4), truncated},
      {cut(at.row_ids + 19), truncated},
      {Serializer::SaveToBuffer(two_mappers),
       "v4 model: 2 bin mappers for a network of 3 features"},
  };
  // The table entries have no names, so the index in the failure message is the way to find the
  // case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(LoadError(cases[i].first), cases[i].second) << "case " << i;
  }
}

TEST(Tier5FileTest, WriterRefusesStateItCouldNotReadBack) {
  // Applies one change to a good model and returns the writer's message, or "saved" if the writer
  // let it through, so a missing refusal shows as a readable mismatch.
  auto error = [](const std::function<void(icl::IclSaved&)>& mutate) {
    Tier5Model model = Tier5Fixture("binary", 1);
    // The model holds its saved state through a shared pointer, so the change is made on a deep
    // copy that then replaces it.
    auto copy = std::make_shared<icl::IclSaved>(*model.saved);
    mutate(*copy);
    model.saved = copy;
    try {
      Serializer::SaveToBuffer(model);
    } catch (const IOError& e) {
      return std::string(e.what());
    }
    return std::string("saved");
  };
  const std::string snapshot =
      "Cannot save model: the tier-5 context snapshot does not match its row and feature counts";
  EXPECT_EQ(error([](icl::IclSaved& s) { s.model.weights.pop_back(); }),
            "Cannot save model: the tier-5 weights do not match the network's dimensions");
  EXPECT_EQ(error([](icl::IclSaved& s) { s.context.rows.pop_back(); }), snapshot);
  EXPECT_EQ(error([](icl::IclSaved& s) { s.context.x.push_back(0.0f); }), snapshot);
  // The arrays still hold three columns per row, so the count alone is wrong here, whereas the two
  // cases above change an array and leave the counts alone.
  EXPECT_EQ(error([](icl::IclSaved& s) { s.context.num_features = 2; }), snapshot);
  EXPECT_EQ(error([](icl::IclSaved& s) { s.objective = "a,b"; }),
            "Cannot save model: the objective value 'a,b' contains a double quote, a comma or a "
            "closing brace");
}

TEST(Tier5FileTest, EmptyContextLoadsAndPredicts) {
  Tier5Model model = Tier5Fixture("binary", 1);
  auto copy = std::make_shared<icl::IclSaved>(*model.saved);
  copy->context = icl::ContextSnapshot();
  // A snapshot without rows still has to state the network's feature count; the loader rejects a
  // count that disagrees.
  copy->context.num_features = 3;
  model.saved = copy;
  const Image image = Serializer::SaveToBuffer(model);
  const Tier5Model loaded = std::get<Tier5Model>(Serializer::Read(image.data(), image.size()));
  EXPECT_EQ(loaded.saved->context.num_rows, 0);
  const icl::IclEngine engine(loaded.saved);
  const std::vector<double> p = engine.Predict(kRows.data(), 3, 3, loaded.bin_mappers);
  ASSERT_EQ(p.size(), 3u);
  for (const double v : p) EXPECT_TRUE(std::isfinite(v));
  // Filled with 5 beforehand so that the expected -1 and 0 can only come from the engine. Three
  // rows with two neighbours each give the six slots.
  std::vector<std::int32_t> idx(6, 5);
  std::vector<float> w(6, 5.0f);
  engine.PredictNeighbors(kRows.data(), 3, 3, loaded.bin_mappers, 2, idx.data(), w.data());
  EXPECT_EQ(idx, std::vector<std::int32_t>(6, -1));
  EXPECT_EQ(w, std::vector<float>(6, 0.0f));
}

// Loads the image; a model that loads must predict and report neighbours without fault.
bool LoadsAndPredicts(const Image& image) {
  ModelFile file;
  // Only IOError counts as a rejection. Another exception type leaves this function and fails the
  // sweep.
  try {
    file = Serializer::Read(image.data(), image.size());
  } catch (const IOError&) {
    return false;
  }
  const Tier5Model* loaded = std::get_if<Tier5Model>(&file);
  if (loaded == nullptr) return true;  // a changed version byte made it a boosted model
  const Tier5Model& model = *loaded;
  if (model.bin_mappers.empty()) return true;  // nothing to map raw rows with
  const icl::IclEngine engine(model.saved);
  // The expected size uses the loaded model's own output count, since a changed byte may have
  // altered it.
  EXPECT_EQ(engine.Predict(kRows.data(), 3, 3, model.bin_mappers).size(), 3u * model.num_outputs);
  // Seven neighbours per row are more than the five context rows of the fixture, so the engine is
  // also asked for more than it can find.
  std::vector<std::int32_t> idx(3 * 7);
  std::vector<float> w(3 * 7);
  engine.PredictNeighbors(kRows.data(), 3, 3, model.bin_mappers, 7, idx.data(), w.data());
  return true;
}

TEST(Tier5FileTest, ByteChangesAndCutsLoadSafelyOrAreRejected) {
  const Tier5Model model = Tier5Fixture("multiclass", 3);
  const Image image = Serializer::SaveToBuffer(model);
  const V4Layout at(image, model);
  const std::size_t payload = image.size() - 4;
  // Everything but the inside of the weight array, whose bytes are plain values.
  std::vector<std::size_t> offsets;
  // Starts after the four magic bytes, so the version, the header's length and its text are swept
  // too, and stops before the checksum, which is rewritten for each image. Eight bytes, or two
  // weights, are kept at either end of the weight array to cover its borders.
  for (std::size_t i = 4; i < payload; ++i) {
    if (i < at.weights + 8 || i >= at.rows - 8) offsets.push_back(i);
  }
  int loaded = 0, rejected = 0;
  for (const std::size_t i : offsets) {
    // Flips the lowest and the highest bit and tries both extremes. A value equal to the present
    // byte is skipped, so a zero byte gets three changes instead of four.
    const std::uint8_t b = image[i];
    for (const std::uint8_t v :
         {std::uint8_t(b ^ 0x01), std::uint8_t(b ^ 0x80), std::uint8_t(0), std::uint8_t(0xFF)}) {
      if (v == b) continue;
      Image changed = image;
      changed[i] = v;
      Reseal(changed);
      (LoadsAndPredicts(changed) ? loaded : rejected)++;
    }
    (LoadsAndPredicts(WithPayload(image, i)) ? loaded : rejected)++;
  }
  // Both outcomes have to occur. If every image were rejected, the engine would never have run on
  // a changed model, and if none were, the loader's checks would not have been exercised.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace tarnlight
