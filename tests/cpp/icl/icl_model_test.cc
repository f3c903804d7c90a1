// The parameter store: mode selection from the configuration, tensor counts and order, name
// lookup, and the seeded initialisation.
#include "icl/icl_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/random.h"
#include "icl_fixture.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace icl {
namespace {

// Follows a Config through IclDims::FromConfig to the dimensions, through Build to named slots
// laid over one weight array, and through Init to seeded values, with Off turning a tensor name
// into its start. The tests share no state and pin exact counts, names, order and sampled bits, so
// a change to the layout or the draw order shows up here. DefaultDims sets just the objective and
// class count and leaves the other settings at their Config defaults, on which the literal numbers
// in several tests depend.
IclDims DefaultDims(const std::string& objective, int num_class, int num_features) {
  Config config;
  config.objective = objective;
  config.num_class = num_class;
  return IclDims::FromConfig(config, num_features);
}

TEST(IclDimsTest, ModeFollowsObjective) {
  struct Case {
    const char* objective;
    int num_class;
    bool classification;
    int num_classes;
    int num_outputs;
  };
  // Binary ignores the configured class count of 1 and gets two classes with a single output,
  // while the multiclass objectives get one output per class. Regression objectives report zero
  // classes, not one.
  const Case cases[] = {
      {"binary", 1, true, 2, 1},         {"multiclass", 5, true, 5, 5},
      {"softmax", 3, true, 3, 3},        {"regression", 1, false, 0, 1},
      {"huber", 1, false, 0, 1},         {"quantile", 1, false, 0, 1},
      {"mae", 1, false, 0, 1},           {"mse", 1, false, 0, 1},
      {"regression_l1", 1, false, 0, 1}, {"regression_l2", 1, false, 0, 1},
  };
  for (const Case& c : cases) {
    const IclDims dims = DefaultDims(c.objective, c.num_class, 7);
    EXPECT_EQ(dims.classification, c.classification) << c.objective;
    EXPECT_EQ(dims.num_classes, c.num_classes) << c.objective;
    EXPECT_EQ(dims.num_outputs, c.num_outputs) << c.objective;
    EXPECT_EQ(dims.num_features, 7);
  }
  // The sizes below all differ from one another, so two swapped fields would fail. Four features
  // of width 32 make 128 floats per row, too few for the narrowing of wide tables to change
  // d_model.
  Config config;
  config.objective = "binary";
  config.icl_d_model = 32;
  config.icl_row_dim = 48;
  config.icl_grid_layers = 2;
  config.icl_icl_layers = 5;
  config.icl_heads = 8;
  config.icl_cls_queries = 6;
  config.icl_ffn_mult = 3;
  const IclDims dims = IclDims::FromConfig(config, 4);
  EXPECT_EQ(dims.d_model, 32);
  EXPECT_EQ(dims.row_dim, 48);
  EXPECT_EQ(dims.grid_layers, 2);
  EXPECT_EQ(dims.icl_layers, 5);
  EXPECT_EQ(dims.heads, 8);
  EXPECT_EQ(dims.cls_queries, 6);
  EXPECT_EQ(dims.ffn_mult, 3);
}

// 65 features at width 64 need 4,160 floats, so the width halves to 32. 400 features still need
// 12,800 at width 32, but with four heads another halving would leave 4 columns per head, so it
// stops there; with two heads it can go on to 16. 500 features with eight heads stay at 64 because
// the heads already have just 8 columns.
TEST(IclModelTest, WideTablesGetNarrowerCells) {
  struct Case {
    int features, heads, d_model, expected;
  };
  // 4,096 floats of cells per row at most, halving while every head keeps 8 columns.
  for (const Case& c : {Case{64, 4, 64, 64}, Case{65, 4, 64, 32}, Case{128, 4, 64, 32},
                        Case{400, 4, 64, 32}, Case{400, 2, 64, 16}, Case{200, 1, 64, 16},
                        Case{500, 8, 64, 64}, Case{4, 4, 256, 256}, Case{60, 4, 128, 64}}) {
    Config config;
    config.icl_heads = c.heads;
    config.icl_d_model = c.d_model;
    EXPECT_EQ(IclDims::FromConfig(config, c.features).d_model, c.expected)
        << c.features << " features, " << c.heads << " heads";
  }
}

// Three classes cost 386 weights more than binary: two more outputs of 128 weights and a bias make
// 258, and one more label row of 128 makes up the rest. Regression matches binary because its two
// label vectors take the room of a two-row class table.
TEST(IclModelTest, DefaultSizesGiveKnownParameterCounts) {
  struct Case {
    const char* objective;
    int num_class;
    std::size_t weights;
  };
  for (const Case& c :
       {Case{"binary", 1, 716545}, Case{"multiclass", 3, 716931}, Case{"regression", 1, 716545}}) {
    IclModel model;
    const IclDims dims = DefaultDims(c.objective, c.num_class, 10);
    model.Build(dims);
    EXPECT_EQ(model.weights.size(), c.weights) << c.objective;
    // The count without building (model files check stored weights against it).
    EXPECT_EQ(IclModel::CountWeights(dims), c.weights) << c.objective;
  }
}

TEST(IclModelTest, SlotsTileWeightsInRegistrationOrder) {
  IclModel model;
  // Set before Build so that the check further down can tell a kept value from a reset one.
  model.label_mean = 2.5;
  model.Build(DefaultDims("regression", 1, 10));
  // Keeps the first four and last four slots apart, and stops size() - 4 from wrapping around in
  // the name checks.
  ASSERT_GE(model.slots.size(), 8u);
  ASSERT_EQ(model.index.size(), model.slots.size());
  // The running sum of sizes must equal each slot's offset and end at the weight count, which
  // rules out gaps, overlaps and unowned weights.
  std::size_t offset = 0;
  for (std::size_t i = 0; i < model.slots.size(); ++i) {
    EXPECT_EQ(model.slots[i].offset, offset) << model.slots[i].name;
    EXPECT_EQ(model.index[i].first, model.slots[i].name);
    EXPECT_EQ(model.index[i].second, i);
    EXPECT_EQ(model.Off(model.slots[i].name), offset);
    offset += model.slots[i].size;
  }
  EXPECT_EQ(offset, model.weights.size());
  const std::vector<std::string> first = {"emb.w_col", "emb.b_col", "emb.u_miss", "g0.fa.ln_g"};
  const std::vector<std::string> last = {"hd.ln_g", "hd.ln_b", "hd.W", "hd.b"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(model.slots[i].name, first[i]);
    EXPECT_EQ(model.slots[model.slots.size() - 4 + i].name, last[i]);
  }
  // Regression embeds the label through lb.wy and lb.by; the class table is absent.
  EXPECT_NO_THROW(model.Off("lb.wy"));
  EXPECT_NO_THROW(model.Off("lb.by"));
  // Differs from the regression name lb.wy in case alone, so lookup has to be case sensitive.
  EXPECT_THROW(model.Off("lb.Wy"), TrainError);
  EXPECT_EQ(model.label_mean, 2.5);  // Build keeps the label standardisation
  // Decay marks exactly the weight matrices.
  for (const ParamSlot& slot : model.slots) {
    // Without a dot rfind returns npos, and adding 1 wraps to 0, so the whole name is taken.
    const std::string tail = slot.name.substr(slot.name.rfind('.') + 1);
    const bool matrix = tail == "Wq" || tail == "Wk" || tail == "Wv" || tail == "Wo" ||
                        tail == "W1" || tail == "W2" || slot.name == "rc.Wc" ||
                        slot.name == "rc.Wz" || slot.name == "hd.W";
    EXPECT_EQ(slot.decay, matrix) << slot.name;
  }
}

TEST(IclModelTest, LayerPrefixesAreDecimalWithoutPadding) {
  IclDims dims = DefaultDims("binary", 1, 2);
  dims.icl_layers = 12;
  IclModel model;
  model.Build(dims);
  for (int j = 0; j < 12; ++j) {
    const std::string prefix = "t" + std::to_string(j);
    EXPECT_NO_THROW(model.Off(prefix + ".at.Wq")) << prefix;
    EXPECT_NO_THROW(model.Off(prefix + ".ff.b1")) << prefix;
  }
  EXPECT_THROW(model.Off("t12.at.Wq"), TrainError);
  EXPECT_THROW(model.Off("t01.at.Wq"), TrainError);
  // Registration follows the layer number; sorting by name would put t10 before t9.
  EXPECT_LT(model.Off("t9.ff.b2"), model.Off("t10.at.ln_g"));
}

TEST(IclModelTest, UnknownTensorNamesItInTheMessage) {
  IclModel model;
  model.Build(DefaultDims("binary", 1, 3));
  try {
    model.Off("g0.fa.Wx");
    FAIL() << "no exception";
  } catch (const TrainError& e) {
    EXPECT_STREQ(e.what(), "IclModel: unknown tensor 'g0.fa.Wx'");
  }
}

// A wider set than the decayed matrices: emb.w_col, rc.u and the label tensors are drawn at random
// yet are not on the decay list.
bool IsSampled(const std::string& name) {
  const std::string tail = name.substr(name.rfind('.') + 1);
  return tail == "Wq" || tail == "Wk" || tail == "Wv" || tail == "Wo" || tail == "W1" ||
         tail == "W2" || name == "rc.Wc" || name == "rc.Wz" || name == "rc.u" ||
         name == "emb.w_col" || name == "hd.W" || name == "lb.Wy" || name == "lb.wy";
}

TEST(IclModelTest, InitIsReproducibleAndTouchesOnlySampledTensors) {
  // The two objectives between them cover both label variants, the class table and the regression
  // vectors.
  for (const char* objective : {"multiclass", "regression"}) {
    const IclDims dims = DefaultDims(objective, 3, 5);
    IclModel a, b, c;
    a.Build(dims);
    b.Build(dims);
    c.Build(dims);
    a.Init(42);
    b.Init(42);
    c.Init(43);
    EXPECT_TRUE(testing::SameBytes(a.weights, b.weights)) << objective;
    for (const ParamSlot& slot : a.slots) {
      const float* wa = a.weights.data() + slot.offset;
      const float* wc = c.weights.data() + slot.offset;
      std::size_t differing = 0;
      // The comparison adds 0 or 1. Sampled slots must differ in every element, so a value left at
      // a constant fails even when its neighbours were drawn.
      for (std::size_t k = 0; k < slot.size; ++k) differing += wa[k] != wc[k];
      const bool gain = slot.name.size() > 5 && slot.name.substr(slot.name.size() - 5) == ".ln_g";
      if (IsSampled(slot.name)) {
        EXPECT_EQ(differing, slot.size) << slot.name << " keeps values across seeds";
      } else {
        EXPECT_EQ(differing, 0u) << slot.name;
        for (std::size_t k = 0; k < slot.size; ++k) {
          ASSERT_EQ(wa[k], gain ? 1.0f : 0.0f) << slot.name;
        }
      }
    }
  }
}

// The stream: seeding value (seed ^ 0x1c1b5) + 0x9e3779b97f4a7c16, two unit draws per value
// (cosine half of Box-Muller), slots visited in order and unsampled slots drawing nothing.
TEST(IclModelTest, InitDrawsTheDocumentedStream) {
  const IclDims dims = DefaultDims("binary", 1, 3);
  IclModel model;
  model.Build(dims);
  const std::uint64_t seed = 99;
  model.Init(seed);
  Rng rng((seed ^ 0x1c1b5ULL) + 0x9e3779b97f4a7c16ULL);
  auto normal = [&] {
    // Separate statements fix the draw order, since C++ does not order two calls inside one
    // expression. u1 gives the radius and u2 the angle; swapping them changes the weights.
    const double u1 = rng.NextUnit();
    const double u2 = rng.NextUnit();
    return std::cos(2.0 * 3.14159265358979323846 * u2) * std::sqrt(-2.0 * std::log(u1));
  };
  // A power of two, so scaling by it is exact and the equality checks below do not hinge on
  // multiplying versus dividing.
  const double inv_sqrt_d = 1.0 / 8.0;  // d = 64
  const float* w_col = model.weights.data() + model.Off("emb.w_col");
  for (int k = 0; k < 3 * 64; ++k) {
    ASSERT_EQ(w_col[k], static_cast<float>(normal() * inv_sqrt_d)) << k;
  }
  // emb.b_col, emb.u_miss, g0.fa.ln_g and g0.fa.ln_b consume nothing.
  EXPECT_EQ(model.weights[model.Off("g0.fa.Wq")], static_cast<float>(normal() * inv_sqrt_d));
}

// Sample standard deviations follow the fan-in rules, including the residual scaling of the
// output projections (R = 3G + 2L + 2 = 19 with the default layer counts).
TEST(IclModelTest, InitScalesFollowFanIn) {
  IclModel model;
  model.Build(DefaultDims("binary", 1, 10));
  model.Init(7);
  struct Case {
    const char* name;
    double std;
  };
  // two_r is 2 * 19. For g1.fa.Wo the target is 1 / (8 * 6.164), about 0.0203, against 0.125 for
  // g1.fa.Wq, which has no residual factor.
  const double d = 64, r = 128, two_r = 38;
  const Case cases[] = {
      {"g1.fa.Wq", 1 / std::sqrt(d)},  {"g1.fa.Wo", 1 / (std::sqrt(d) * std::sqrt(two_r))},
      {"g0.ff.W1", 1 / std::sqrt(d)},  {"g0.ff.W2", 1 / (std::sqrt(2 * d) * std::sqrt(two_r))},
      {"t2.at.Wv", 1 / std::sqrt(r)},  {"t3.ff.W2", 1 / (std::sqrt(2 * r) * std::sqrt(two_r))},
      {"rc.Wz", 1 / std::sqrt(4 * d)}, {"hd.W", 1 / std::sqrt(r)},
  };
  for (const Case& c : cases) {
    std::size_t size = 0;
    for (const ParamSlot& slot : model.slots) {
      if (slot.name == c.name) size = slot.size;
    }
    const float* w = model.weights.data() + model.Off(c.name);
    double sq = 0.0;
    // The mean is not subtracted: the draws are centred on zero, so the root mean square estimates
    // their deviation.
    for (std::size_t k = 0; k < size; ++k) sq += static_cast<double>(w[k]) * w[k];
    // The relative sampling error of a deviation is about 1 / sqrt(2n): 6% for 128 values and 1%
    // for 4,096, well inside the two tolerances.
    const double measured = std::sqrt(sq / size);
    // hd.W has only 128 samples; the matrices have thousands.
    EXPECT_NEAR(measured / c.std, 1.0, size < 1000 ? 0.2 : 0.05) << c.name;
  }
}

}  // namespace
}  // namespace icl
}  // namespace tarnlight
