// The coefficients of the first k components from one P^T W: in both instruction-set
// builds they are the bits the fits' own closing step gives on the first k columns.
#include "models/prefix_coefficients.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "models/fits.hpp"
#include "models/pls_test_support.hpp"

namespace {

using pls_test::Context;
using pls_test::Model;
using pls_test::ModelHolder;

// The first k columns of a rows x K matrix.
std::vector<double> first_columns(const std::vector<double>& m, int64_t rows, int64_t K, int64_t k) {
  std::vector<double> out(static_cast<size_t>(rows * k));
  for (int64_t r = 0; r < rows; ++r) {
    // Source rows are K apart and output rows k apart, so k must not exceed K. With K = 3 and k =
    // 2, row 1 column 0 moves from m[3] to out[2].
    for (int64_t c = 0; c < k; ++c) out[r * k + c] = m[r * K + c];
  }
  return out;
}

// Compares bytes, so 0.0 and -0.0 differ and identical NaN patterns match, unlike ==. The length
// comes from b, so a must hold at least b.size() doubles.
bool same_bits(const double* a, const std::vector<double>& b) {
  return std::memcmp(a, b.data(), b.size() * sizeof(double)) == 0;
}

// Each case is fitted once with K components; every k from 1 to K then reuses that fit, comparing
// a model cut to k columns with the result taken from the full-width arrays.
TEST(PrefixCoefficients, EqualTheClosingStepOnTheFirstColumns) {
  struct Case {
    int64_t n, p, q;
    int32_t K;
  };
  // Widths on and off the lane counts, one feature, several targets.
  const Case cases[] = {{30, 12, 2, 7}, {40, 1, 1, 1}, {25, 9, 1, 9}, {50, 33, 3, 13}};
  for (const Case& c : cases) {
    const pls_test::Data d = pls_test::make_data(c.n, c.p, c.q, static_cast<uint64_t>(c.p + c.K));
    Context ctx;
    ModelHolder full;
    ASSERT_EQ(qmx::core::fit_model(&ctx, pls_test::make_config(QMX_SOLVER_NIPALS, c.K, 0), d.x_view(), d.y_view(),
                                   full),
              QMX_STATUS_OK)
        << ctx.error;
    const Model& m = *full;
    const int64_t p = c.p, q = c.q, K = c.K;
    std::vector<double> M(static_cast<size_t>(K * K));
    // Entry (a, b) of P^T W depends only on loading column a and weight column b, so the leading k
    // x k block serves every k and one product is enough.
    qmx::core::loading_weight_products(m.x_loadings.data(), m.x_weights.data(), p, K, M.data());
    for (int64_t k = 1; k <= K; ++k) {
      Model prefix;
      prefix.x_scale = m.x_scale;
      prefix.y_scale = m.y_scale;
      prefix.x_weights = first_columns(m.x_weights, p, K, k);
      prefix.x_loadings = first_columns(m.x_loadings, p, K, k);
      prefix.y_loadings = first_columns(m.y_loadings, q, K, k);
      ASSERT_EQ(qmx::core::compute_rotations_and_coefficients(&ctx, prefix, p, q, k), QMX_STATUS_OK);
      std::vector<double> block(static_cast<size_t>(k * k)), inv;
      qmx::core::leading_block(M.data(), K, k, block.data());
      // Inverted once per k and shared by both instruction sets, so only prefix_coefficients
      // varies between them.
      ASSERT_TRUE(qmx::core::gauss_jordan_inverse(block, k, qmx::core::kEpsilon, inv));
      for (const qmx::simd::Isa isa : {qmx::simd::Isa::kBaseline, qmx::simd::Isa::kAvx2}) {
        if (!qmx::simd::isa_available(isa)) continue;
        SCOPED_TRACE(::testing::Message() << p << " features, k " << k << ", isa " << static_cast<int>(isa));
        // The 7.0 fill makes an entry that is left unwritten, or added to instead of assigned,
        // show up as a mismatch.
        std::vector<double> R(static_cast<size_t>(p * k), 7.0), B(static_cast<size_t>(p * q), 7.0);
        qmx::core::prefix_coefficients(m.x_weights.data(), m.y_loadings.data(), m.x_scale.data(), m.y_scale.data(),
                                       p, q, K, k, inv.data(), R.data(), B.data(), isa);
        EXPECT_TRUE(same_bits(R.data(), prefix.x_rotations));
        EXPECT_TRUE(same_bits(B.data(), prefix.coefficients));
      }
    }
  }
}

}  // namespace
