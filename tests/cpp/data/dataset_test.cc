// Datasets: construction errors and their messages, query boundaries, binning of validation
// data with the training mappers, missing rates, the INFO line, and thread-count independence.
#include "tarnlight/dataset.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "data/bin_mapper.h"
#include "data/token_plan.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

// Exercises the two ways to build a Dataset from dense rows: Build, which fits bin mappers, and
// BuildLike, which bins new rows with the mappers of an existing dataset. Inputs are row-major
// float matrices, while bins are read back one feature at a time, so expected bin vectors follow a
// column of the input. Bin 0 stands for a missing value and real values start at bin 1. Rejected
// input must raise DataError, and several tests compare its whole text, so rewording a message
// breaks them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Row-major n x f matrix with a deterministic spread of values and some NaNs.
std::vector<float> Matrix(int n, int f) {
  std::vector<float> x(static_cast<std::size_t>(n) * f);
  std::uint32_t state = 12345;
  for (auto& v : x) {
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits divided by 65536 lie from 0 to just under 256, so values run from -100 to
    // just under 156. Multiples of 97 turn into NaN, roughly one entry in 97. The state starts
    // from a constant and wraps as unsigned arithmetic, so the same n and f give the same matrix
    // on each call.
    v = (state >> 8) % 97 == 0 ? kNaN : static_cast<float>(state >> 8) / 65536.0f - 100.0f;
  }
  return x;
}

// One rejected call to Build: the shape and group sizes to pass, and the complete message
// expected. An empty groups vector means that no group pointer is passed at all.
struct BuildErrorCase {
  std::string name;
  int n;
  int f;
  std::vector<std::int32_t> groups;
  std::string message;
  // GoogleTest finds this by argument-dependent lookup and prints the case name in failures
  // instead of a dump of the object's bytes.
  friend void PrintTo(const BuildErrorCase& c, std::ostream* os) { *os << c.name; }
};

class DatasetBuildErrorTest : public testing::TestWithParam<BuildErrorCase> {};

TEST_P(DatasetBuildErrorTest, ThrowsDataError) {
  const BuildErrorCase& c = GetParam();
  // Ten values and five labels fill the 5 x 2 shape of the group cases. The cases with a count of
  // 0 or below pass the same buffers and must fail on the count itself.
  const std::vector<float> x(10, 1.0f);
  const std::vector<float> y(5, 0.0f);
  const std::int32_t* groups = c.groups.empty() ? nullptr : c.groups.data();
  const auto q = static_cast<std::int32_t>(c.groups.size());
  try {
    Dataset::Build(x.data(), c.n, c.f, y.data(), nullptr, groups, q, Config());
    // Reached only when Build accepts the input. FAIL records the failure and returns, so a
    // missing exception cannot pass unnoticed.
    FAIL() << "no exception";
  } catch (const DataError& e) {
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// Several cases also fix which check wins. With 0 rows and 0 features the row message is expected;
// {-1, 9} is wrong in sign and in sum (8, not 5), and the sign is reported. {2, 0, 3} does add up
// to 5, so only the check of the single sizes can reject it. The last case adds up to 4294967299,
// beyond 32 bits, and must still give the sum message.
INSTANTIATE_TEST_SUITE_P(
    Messages, DatasetBuildErrorTest,
    testing::Values(
        BuildErrorCase{"NoRowsNoFeatures", 0, 0, {}, "num_data must be > 0"},
        BuildErrorCase{"NegativeRows", -3, 2, {}, "num_data must be > 0"},
        BuildErrorCase{"NoFeatures", 5, 0, {}, "num_features must be > 0"},
        BuildErrorCase{"ZeroGroup", 5, 2, {2, 0, 3}, "Group size must be positive"},
        BuildErrorCase{"NegativeGroupFirst", 5, 2, {-1, 9}, "Group size must be positive"},
        BuildErrorCase{"ShortSum", 5, 2, {2, 2}, "Sum of group sizes must equal num_data"},
        BuildErrorCase{"SumOverflowsInt32",
                       5,
                       2,
                       {2147483647, 2147483647, 5},
                       "Sum of group sizes must equal num_data"}),
    [](const auto& info) { return info.param.name; });

// Weights and category values that binning would silently misuse are rejected with the row
// and the value, by Build and (for validation rows) by BuildLike alike. Feature 1 is declared
// categorical.
TEST(DatasetTest, BadWeightsAndCategoryValuesNameTheirRow) {
  struct Case {
    const char* what;
    std::vector<float> weights;  // empty: no weights
    float category;              // feature 1 of row 2
    const char* message;         // empty: accepted
  };
  const char* const kWeightRule = ": sample weights must be finite and non-negative";
  const std::string category_rule =
      ": category values must be whole numbers from 0 to 2^31 - 1 (NaN for missing); encode "
      "other values as category codes first";
  // Rows count from 0 in the messages: the third weight is reported at row 2. The category 2 in
  // the weight cases is a valid value, so only the weights can cause the error there.
  const std::vector<Case> cases = {
      {"negative weight", {1, 1, -1, 1}, 2, "weight -1 at row 2"},
      {"NaN weight", {1, kNaN, 1, 1}, 2, "weight NaN at row 1"},
      {"infinite weight", {1, 1, 1, INFINITY}, 2, "weight inf at row 3"},
      {"all weights 0", {0, 0, 0, 0}, 2, ""},
      {"some weights 0", {0, 1, 0, 0}, 2, ""},
      {"negative category", {}, -1, "categorical feature 1 holds -1 at row 2"},
      {"fractional category", {}, 0.9f, "categorical feature 1 holds 0.9 at row 2"},
      {"category too large", {}, 3e9f, "categorical feature 1 holds 3e+09 at row 2"},
      {"infinite category", {}, INFINITY, "categorical feature 1 holds inf at row 2"},
      {"missing category", {}, kNaN, ""},
  };
  const std::vector<float> y(4, 0.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> x = {0.5f, 1, 1.5f, 2, 2.5f, 2, 3.5f, 0};
    // Row-major index of row 2, feature 1 with two features per row: 2 * 2 + 1 = 5.
    x[2 * 2 + 1] = c.category;
    const float* w = c.weights.empty() ? nullptr : c.weights.data();
    std::string expected = c.message;
    if (!expected.empty()) {
      // The table holds only the start of each message. A search with rfind limited to position 0
      // is a prefix test: texts starting with "weight" get the weight rule, while "categorical
      // feature ..." gets the category rule.
      expected += expected.rfind("weight", 0) == 0 ? std::string(kWeightRule) : category_rule;
    } else if (c.weights == std::vector<float>(4, 0.0f)) {
      // All-zero weights have an empty message in the table but are still rejected, with a text
      // that names no row. {0, 1, 0, 0} does not match the comparison above and stays accepted,
      // since one row still counts.
      expected =
          "every sample weight is 0, so no row would count: give the rows that should count a "
          "positive weight, or pass no weights to weigh every row equally";
    }
    for (const bool like : {false, true}) {
      try {
        if (like) {
          std::vector<float> clean = {0.5f, 1, 1.5f, 2, 2.5f, 2, 3.5f, 0};
          // The reference is built from valid rows without weights, so the values under test first
          // appear in the BuildLike call.
          auto train =
              Dataset::Build(clean.data(), 4, 2, y.data(), nullptr, nullptr, 0, Config(), {1});
          Dataset::BuildLike(*train, x.data(), 4, y.data(), w, nullptr, 0);
        } else {
          Dataset::Build(x.data(), 4, 2, y.data(), w, nullptr, 0, Config(), {1});
        }
        // Reached when nothing was thrown, which is right only for the cases that expect no
        // message.
        EXPECT_EQ(expected, "") << (like ? "BuildLike" : "Build");
      } catch (const DataError& e) {
        EXPECT_EQ(std::string(e.what()), expected) << (like ? "BuildLike" : "Build");
      }
    }
  }
}

TEST(DatasetTest, LabelsWeightsAndGroups) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<float> y = {0.5f, 1, 2, 3, 4};
  const std::vector<float> w = {1, 2, 3, 4, 5};
  const std::vector<std::int32_t> groups = {2, 3};
  auto grouped = Dataset::Build(x.data(), 5, 2, y.data(), w.data(), groups.data(), 2, Config());
  EXPECT_EQ(grouped->NumData(), 5);
  EXPECT_EQ(grouped->NumFeatures(), 2);
  EXPECT_EQ(grouped->Labels(), y);
  EXPECT_EQ(grouped->Weights(), w);
  // Boundaries are running sums with a leading 0: sizes {2, 3} give 0, 2, 5, so query i covers the
  // rows from entry i up to, but not including, entry i + 1.
  EXPECT_EQ(grouped->QueryBoundaries(), (std::vector<std::int32_t>{0, 2, 5}));

  // Group sizes with a group count of 0 are ignored, even invalid ones.
  const std::vector<std::int32_t> bad = {0, 0};
  auto ungrouped = Dataset::Build(x.data(), 5, 2, y.data(), nullptr, bad.data(), 0, Config());
  EXPECT_TRUE(ungrouped->QueryBoundaries().empty());
  EXPECT_TRUE(ungrouped->Weights().empty());
}

TEST(DatasetTest, BinsAreFeatureMajorAndMissingRateCountsBinZero) {
  // Feature 0 is constant apart from one NaN; feature 1 is 1..4.
  const std::vector<float> x = {5, 1, 5, 2, kNaN, 3, 5, 4};
  const std::vector<float> y(4, 0.0f);
  Config config;
  // One of the three bins is the missing bin, which leaves two for values. Feature 1 is then split
  // at 2 and 4, so 1 and 2 fall in bin 1, 3 and 4 in bin 2.
  config.max_bin = 3;
  auto data = Dataset::Build(x.data(), 4, 2, y.data(), nullptr, nullptr, 0, config);
  EXPECT_EQ(std::vector<std::uint8_t>(data->FeatureBins(0), data->FeatureBins(0) + 4),
            (std::vector<std::uint8_t>{1, 1, 0, 1}));
  EXPECT_EQ(std::vector<std::uint8_t>(data->FeatureBins(1), data->FeatureBins(1) + 4),
            (std::vector<std::uint8_t>{1, 1, 2, 2}));
  // The count includes bin 0: the constant feature has one value bin plus the missing bin.
  EXPECT_EQ(data->NumBins(0), 2);
  EXPECT_EQ(data->NumBinsForFeature(1), 3);
  EXPECT_FALSE(data->IsCategorical(1));
  // One NaN in four rows gives 1 / 4.
  EXPECT_EQ(data->MissingRate(0), 0.25);
  EXPECT_EQ(data->MissingRate(1), 0.0);
}

TEST(DatasetTest, BuildLikeUsesTrainingMappersAndPlan) {
  const std::vector<float> x = {1, 10, 2, 20, 3, 30, 4, 40, 5, 50};
  const std::vector<float> y(5, 0.0f);
  Config config;
  config.tier = 2;
  config.num_tokens = 3;
  auto train = Dataset::Build(x.data(), 5, 2, y.data(), nullptr, nullptr, 0, config);
  // Bins are numbered from 0, so the highest one is the count minus 1.
  const int top = train->NumBins(0) - 1;

  // Below the range, above it, NaN, and a training value.
  const std::vector<float> vx = {-100, 5, 1000, kNaN, kNaN, 1e30f, 3, 30};
  const std::vector<float> vy = {1, 2, 3, 4};
  const std::vector<float> vw = {1, 1, 2, 2};
  const std::vector<std::int32_t> groups = {1, 3};
  auto valid = Dataset::BuildLike(*train, vx.data(), 4, vy.data(), vw.data(), groups.data(), 2);
  EXPECT_EQ(valid->NumFeatures(), 2);
  EXPECT_EQ(valid->NumData(), 4);
  // A value below the training range goes to the lowest value bin, not to bin 0, which would make
  // it look missing.
  EXPECT_EQ(valid->FeatureBins(0)[0], 1);
  EXPECT_EQ(valid->FeatureBins(0)[1], top);
  EXPECT_EQ(valid->FeatureBins(0)[2], 0);
  EXPECT_EQ(valid->FeatureBins(1)[2], train->NumBins(1) - 1);
  EXPECT_EQ(valid->FeatureBins(0)[3], 3);
  EXPECT_EQ(valid->FeatureBins(1)[3], train->FeatureBins(1)[2]);
  EXPECT_EQ(valid->Labels(), vy);
  EXPECT_EQ(valid->Weights(), vw);
  EXPECT_EQ(valid->QueryBoundaries(), (std::vector<std::int32_t>{0, 1, 4}));
  // The addresses are compared on purpose: the mappers are shared with the training dataset,
  // whereas the token plan checked below is equal in content but a separate object.
  EXPECT_EQ(&valid->GetBinMappers(), &train->GetBinMappers());
  EXPECT_EQ(valid->GetTokenPlan().token_features, train->GetTokenPlan().token_features);
  EXPECT_EQ(valid->GetTokenPlan().token_mask, train->GetTokenPlan().token_mask);
  EXPECT_NE(&valid->GetTokenPlan(), &train->GetTokenPlan());

  // A dataset built like a validation dataset still maps with the training mappers.
  auto again = Dataset::BuildLike(*valid, vx.data(), 4, vy.data(), nullptr, nullptr, 0);
  // Building from a validation dataset must pass on the original mappers, so the address is still
  // that of the training dataset's.
  EXPECT_EQ(&again->GetBinMappers(), &train->GetBinMappers());

  // No rows is allowed here; bad groups are not.
  auto empty = Dataset::BuildLike(*train, nullptr, 0, nullptr, nullptr, nullptr, 0);
  // With 0 rows the data and label pointers may be null, and the missing rate is defined as 0
  // instead of the result of a division by 0.
  EXPECT_EQ(empty->NumData(), 0);
  EXPECT_EQ(empty->MissingRate(0), 0.0);
  // A group count of 1 passes only the size 1, which does not add up to the 4 rows.
  EXPECT_THROW(Dataset::BuildLike(*train, vx.data(), 4, vy.data(), nullptr, groups.data(), 1),
               DataError);
}

TEST(DatasetTest, CategoricalFeaturesGetCategoricalMappers) {
  // Feature 1 holds category numbers (3 three times, 1 twice, 7 once, one missing);
  // features 0 and 2 are numerical.
  const float nan = std::nanf("");
  const std::vector<float> x = {0.5f, 3,    10, 1.5f, 3,    20, 2.5f, 1,    30,  3.5f, 3,
                                40,   4.5f, 1,  50,   5.5f, 7,  60,   6.5f, nan, 70};
  const std::vector<float> y(7, 0.0f);
  Config config;
  config.tier = 2;
  config.num_tokens = 4;
  auto data = Dataset::Build(x.data(), 7, 3, y.data(), nullptr, nullptr, 0, config, {1});
  EXPECT_FALSE(data->IsCategorical(0));
  EXPECT_TRUE(data->IsCategorical(1));
  EXPECT_FALSE(data->IsCategorical(2));
  // Bins follow descending counts; the missing value gets bin 0.
  EXPECT_EQ(std::vector<std::uint8_t>(data->FeatureBins(1), data->FeatureBins(1) + 7),
            (std::vector<std::uint8_t>{1, 1, 2, 1, 2, 3, 0}));
  EXPECT_EQ(data->GetBinMapper(1).max_category, 7);

  // The categorical feature has a token of its own.
  const auto& tokens = data->GetTokenPlan().token_features;
  // The search is for a token whose feature list is exactly {1}; a token that mixes feature 1 with
  // others would not match.
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), std::vector<std::int32_t>{1}), tokens.end());

  // Validation data maps an unseen category (5) and a known one (7) with the same mapper: 5 is
  // missing.
  const std::vector<float> vx = {1, 5, 1, 1, 7, 1};
  auto valid = Dataset::BuildLike(*data, vx.data(), 2, y.data(), nullptr, nullptr, 0);
  EXPECT_EQ(valid->FeatureBins(1)[0], 0);
  EXPECT_EQ(valid->FeatureBins(1)[1], 3);

  // Without the list every feature stays numerical.
  auto plain = Dataset::Build(x.data(), 7, 3, y.data(), nullptr, nullptr, 0, config);
  EXPECT_FALSE(plain->IsCategorical(1));

  // The indices next to either end of the valid range 0..2.
  for (const std::int32_t bad : {-1, 3}) {
    try {
      Dataset::Build(x.data(), 7, 3, y.data(), nullptr, nullptr, 0, config, {bad});
      FAIL() << "no exception for index " << bad;
    } catch (const DataError& e) {
      EXPECT_EQ(std::string(e.what()),
                "categorical feature index " + std::to_string(bad) + " is outside 0..2");
    }
  }
}

TEST(DatasetTest, LogsOneInfoLine) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  const std::vector<float> y(3, 0.0f);
  Config config;
  config.tier = 0;
  // Capture starts right before the build and the whole captured text is compared, so an
  // additional line on stderr would fail the test as well.
  testing::internal::CaptureStderr();
  Dataset::Build(x.data(), 3, 2, y.data(), nullptr, nullptr, 0, config);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[TARNLIGHT INFO]  Dataset built: 3 samples, 2 features, 1 tokens\n");
}

TEST(DatasetTest, IdenticalForAnyThreadCount) {
  const int n = 3000;
  const int f = 30;
  const std::vector<float> x = Matrix(n, f);
  const std::vector<float> y(n, 0.0f);
  Config config;
  config.max_bin = 64;
  config.attn_mask = "feature_local";

  // omp_set_num_threads outlives this test, so the old value is kept and set again at the end for
  // tests that run later in the same process.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  // The single-threaded run is the yardstick; the other runs must equal it exactly, without a
  // tolerance.
  auto reference = Dataset::Build(x.data(), n, f, y.data(), nullptr, nullptr, 0, config);
  auto reference_like = Dataset::BuildLike(*reference, x.data(), n, y.data(), nullptr, nullptr, 0);
  for (int threads : {2, 5}) {
    omp_set_num_threads(threads);
    auto data = Dataset::Build(x.data(), n, f, y.data(), nullptr, nullptr, 0, config);
    // Built from the dataset of the same run, so that both the fitting and the later mapping
    // happen under the current thread count.
    auto like = Dataset::BuildLike(*data, x.data(), n, y.data(), nullptr, nullptr, 0);
    EXPECT_EQ(data->Bins(), reference->Bins()) << threads;
    EXPECT_EQ(like->Bins(), reference_like->Bins()) << threads;
    for (int j = 0; j < f; ++j) {
      ASSERT_EQ(data->GetBinMapper(j).upper_bounds, reference->GetBinMapper(j).upper_bounds);
    }
    EXPECT_EQ(data->GetTokenPlan().token_features, reference->GetTokenPlan().token_features);
    EXPECT_EQ(data->GetTokenPlan().token_mask, reference->GetTokenPlan().token_mask);
  }
  omp_set_num_threads(saved);
  // The training data mapped again with its own mappers gives its own bins.
  EXPECT_EQ(reference_like->Bins(), reference->Bins());
}

}  // namespace
}  // namespace tarnlight
