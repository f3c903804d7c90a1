// Sparse datasets: the mappers, bins and token plan of a column-compressed matrix equal those of
// its dense form (implicit zeros are 0.0, not missing) for Build, BuildLike and
// BuildWithMappers, on any thread count; malformed matrices and bad category values fail.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "data/bin_mapper.h"
#include "data/token_plan.h"
#include "tarnlight/dataset.h"
#include "tarnlight/errors.h"

namespace tarnlight {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A dense row-major matrix and its CSC form. Explicit entries are stored in descending row
// order (scipy does not promise sorted indices); some explicit entries are 0.0 or NaN.
struct Sparse {
  std::int32_t n = 0, f = 0;
  std::vector<float> dense;
  std::vector<std::int64_t> col_start;
  std::vector<std::int32_t> rows;
  std::vector<float> values;
  CscMatrix csc() const { return {n, f, col_start.data(), rows.data(), values.data()}; }
};

// Column 0 is numerical and dense-ish, column 1 very sparse with negatives, column 2 holds
// category codes (0 is a category), column 3 is empty.
Sparse MakeSparse(std::int32_t n) {
  Sparse s;
  s.n = n;
  s.f = 4;
  s.dense.assign(static_cast<std::size_t>(n) * s.f, 0.0f);
  std::uint32_t state = 99;
  auto draw = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (std::int32_t i = 0; i < n; ++i) {
    float* row = &s.dense[static_cast<std::size_t>(i) * s.f];
    if (draw() % 3 != 0) row[0] = draw() % 50 == 0 ? kNaN : static_cast<float>(draw() % 1000) / 7;
    if (draw() % 20 == 0) row[1] = -static_cast<float>(draw() % 30) + 10.0f;
    if (draw() % 4 == 0) row[2] = static_cast<float>(draw() % 5);
  }
  s.col_start.push_back(0);
  for (std::int32_t j = 0; j < s.f; ++j) {
    for (std::int32_t i = n - 1; i >= 0; --i) {
      const float v = s.dense[static_cast<std::size_t>(i) * s.f + j];
      // Every 7th row of column 0 keeps an explicit zero.
      if (v != 0.0f || std::isnan(v) || (j == 0 && i % 7 == 0)) {
        s.rows.push_back(i);
        s.values.push_back(v);
      }
    }
    s.col_start.push_back(static_cast<std::int64_t>(s.rows.size()));
  }
  return s;
}

void ExpectSameData(const Dataset& sparse, const Dataset& dense) {
  ASSERT_EQ(sparse.NumFeatures(), dense.NumFeatures());
  EXPECT_EQ(sparse.Bins(), dense.Bins());
  for (int j = 0; j < dense.NumFeatures(); ++j) {
    const BinMapper& a = sparse.GetBinMapper(j);
    const BinMapper& b = dense.GetBinMapper(j);
    EXPECT_EQ(a.feature_type, b.feature_type) << j;
    EXPECT_EQ(a.upper_bounds, b.upper_bounds) << j;
    EXPECT_EQ(a.category_to_bin, b.category_to_bin) << j;
    EXPECT_EQ(sparse.MissingRate(j), dense.MissingRate(j)) << j;
  }
  EXPECT_EQ(sparse.GetTokenPlan().token_features, dense.GetTokenPlan().token_features);
  EXPECT_EQ(sparse.GetTokenPlan().token_mask, dense.GetTokenPlan().token_mask);
  EXPECT_EQ(sparse.Labels(), dense.Labels());
}

TEST(SparseDatasetTest, EqualsTheDenseMatrixForAnyThreadCount) {
  const Sparse s = MakeSparse(3000);
  std::vector<float> y(s.n);
  for (std::int32_t i = 0; i < s.n; ++i) y[i] = static_cast<float>(i % 3);
  Config config;
  config.tier = 2;
  config.num_tokens = 3;
  config.max_bin = 32;
  const std::vector<std::int32_t> categorical = {2};
  auto dense =
      Dataset::Build(s.dense.data(), s.n, s.f, y.data(), nullptr, nullptr, 0, config, categorical);
  // Implicit zeros of the numerical columns land in a real bin, not the missing bin.
  EXPECT_NE(dense->FeatureBins(1)[0], 0);

  const int saved = omp_get_max_threads();
  for (int threads : {1, 3}) {
    omp_set_num_threads(threads);
    auto sparse = Dataset::BuildSparse(s.csc(), y.data(), nullptr, nullptr, 0, config, categorical);
    ExpectSameData(*sparse, *dense);

    auto like = Dataset::BuildLikeSparse(*dense, s.csc(), y.data(), nullptr, nullptr, 0);
    auto dense_like =
        Dataset::BuildLike(*dense, s.dense.data(), s.n, y.data(), nullptr, nullptr, 0);
    EXPECT_EQ(like->Bins(), dense_like->Bins());
    EXPECT_EQ(&like->GetBinMappers(), &dense->GetBinMappers());

    auto with = Dataset::BuildWithMappersSparse(dense->GetBinMappers(), s.csc(), y.data(), nullptr,
                                                nullptr, 0, config);
    ExpectSameData(*with, *dense);
  }
  omp_set_num_threads(saved);
}

TEST(SparseDatasetTest, MalformedMatricesAndBadCategoriesFail) {
  Sparse s = MakeSparse(50);
  const std::vector<float> y(s.n, 0.0f);
  struct Case {
    std::string name;
    void (*spoil)(Sparse*);
    std::vector<std::int32_t> categorical;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"offsets start above 0",
       [](Sparse* m) { m->col_start[0] = 1; },
       {},
       "sparse matrix: the column offsets must start at 0"},
      {"offsets go down",
       [](Sparse* m) { m->col_start[2] = m->col_start[1] - 1; },
       {},
       "sparse matrix: the column offsets go down at column 1"},
      {"row out of range",
       [](Sparse* m) { m->rows[3] = m->n; },
       {},
       "sparse matrix: row index 50 is outside 0..49"},
      {"negative row",
       [](Sparse* m) { m->rows[0] = -1; },
       {},
       "sparse matrix: row index -1 is outside 0..49"},
      // Column 0 holds fractions, which are no category codes; the dense check's message.
      {"fractional category", [](Sparse*) {}, {0}, ""},
  };
  for (const Case& c : cases) {
    Sparse m = s;
    c.spoil(&m);
    std::string message = c.message;
    if (message.empty()) {
      try {
        Dataset::Build(m.dense.data(), m.n, m.f, y.data(), nullptr, nullptr, 0, Config(),
                       c.categorical);
        FAIL() << c.name << ": the dense build accepted the data";
      } catch (const DataError& e) {
        message = e.what();
      }
    }
    try {
      Dataset::BuildSparse(m.csc(), y.data(), nullptr, nullptr, 0, Config(), c.categorical);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const DataError& e) {
      EXPECT_EQ(std::string(e.what()), message) << c.name;
    }
  }

  // Validation data is checked against the reference's categorical features too.
  auto train = Dataset::BuildSparse(s.csc(), y.data(), nullptr, nullptr, 0, Config(), {2});
  Sparse bad = s;
  bad.values[bad.col_start[2]] = 1.5f;
  EXPECT_THROW(Dataset::BuildLikeSparse(*train, bad.csc(), y.data(), nullptr, nullptr, 0),
               DataError);
  Sparse narrow = s;
  narrow.f = 3;
  EXPECT_THROW(Dataset::BuildLikeSparse(*train, narrow.csc(), y.data(), nullptr, nullptr, 0),
               DataError);
  EXPECT_THROW(Dataset::BuildSparse(CscMatrix{0, 4, s.col_start.data(), nullptr, nullptr}, y.data(),
                                    nullptr, nullptr, 0, Config()),
               DataError);
}

}  // namespace
}  // namespace tarnlight
