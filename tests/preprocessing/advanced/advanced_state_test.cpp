// Saved state of the advanced transforms: save -> load round trips and the refusals of
// every load.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "preprocessing/advanced/advanced_test_util.hpp"
#include "preprocessing/advanced/direct_standardization.hpp"
#include "preprocessing/advanced/interval_generator.hpp"
#include "preprocessing/advanced/saps.hpp"
#include "preprocessing/advanced/slope_bias.hpp"
#include "support/alloc_failure.hpp"

namespace {

namespace adv = qmx::pp::advanced;
using advanced_test::Matrix;
using advanced_test::reader_of;
using advanced_test::saved_arrays;
using advanced_test::view;

// 8 x 5 source and target spectra.
const Matrix& source() {
  static const Matrix x = [] {
    Matrix m(40);
    for (size_t k = 0; k < m.size(); ++k) m[k] = 1.0 + 0.37 * static_cast<double>((k * 7) % 11) - 0.05 * k;
    return m;
  }();
  return x;
}
const Matrix& target() {
  static const Matrix t = [] {
    Matrix m = source();
    for (size_t k = 0; k < m.size(); ++k) m[k] = 1.1 * m[k] + 0.2 + 0.01 * static_cast<double>(k % 3);
    return m;
  }();
  return t;
}

// A family's saved-state cycle: fit a fresh handle, save it, load the bytes into another
// fresh handle, and transform the source with both.
struct RoundTrip {
  std::string name;
  std::function<void(qmx_state_writer_s&, Matrix& fitted_out)> fit_and_save;
  std::function<qmx_status_t(qmx_state_reader_s&, int64_t n, Matrix& loaded_out)> load_and_transform;
  size_t saved_bytes;
};

template <class H>
struct Owned {
  H* h = nullptr;
  void (*destroy)(H*);
  explicit Owned(void (*d)(H*)) : destroy(d) {}
  ~Owned() { destroy(h); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};

TEST(AdvancedState, RoundTrips) {
  const int64_t m = 8, n = 5;
  const std::vector<RoundTrip> cases = {
      {"direct standardization",
       [&](qmx_state_writer_s& w, Matrix& out) {
         Owned<qmx_pp_direct_standardization_handle_t> a(qmx_domain_adaptation_direct_standardization_destroy);
         ASSERT_EQ(qmx_domain_adaptation_direct_standardization_create(&a.h, 1, 0.1), QMX_STATUS_OK);
         ASSERT_EQ(qmx_domain_adaptation_direct_standardization_fit(a.h, view(source(), m, n), view(target(), m, n)),
                   QMX_STATUS_OK);
         ASSERT_EQ(adv::direct_standardization_state_save(a.h, &w), QMX_STATUS_OK);
         out.assign(m * n, 0.0);
         ASSERT_EQ(qmx_domain_adaptation_direct_standardization_transform(a.h, view(source(), m, n), view(out, m, n)),
                   QMX_STATUS_OK);
       },
       [&](qmx_state_reader_s& r, int64_t width, Matrix& out) {
         Owned<qmx_pp_direct_standardization_handle_t> b(qmx_domain_adaptation_direct_standardization_destroy);
         EXPECT_EQ(qmx_domain_adaptation_direct_standardization_create(&b.h, 1, 0.1), QMX_STATUS_OK);
         const qmx_status_t s = adv::direct_standardization_state_load(b.h, &r, width);
         out.assign(m * n, 0.0);
         if (s == QMX_STATUS_OK) {
           EXPECT_EQ(qmx_domain_adaptation_direct_standardization_transform(b.h, view(source(), m, n),
                                                                            view(out, m, n)),
                     QMX_STATUS_OK);
         }
         return s;
       },
       8 + 8 * 30},
      {"robust direct standardization",
       [&](qmx_state_writer_s& w, Matrix& out) {
         Owned<qmx_pp_robust_direct_standardization_handle_t> a(
             qmx_domain_adaptation_robust_direct_standardization_destroy);
         ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_create(&a.h, 0, 0.0, 0.8, 3), QMX_STATUS_OK);
         ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_fit(a.h, view(source(), m, n),
                                                                           view(target(), m, n)),
                   QMX_STATUS_OK);
         ASSERT_EQ(adv::robust_direct_standardization_state_save(a.h, &w), QMX_STATUS_OK);
         out.assign(m * n, 0.0);
         ASSERT_EQ(qmx_domain_adaptation_robust_direct_standardization_transform(a.h, view(source(), m, n),
                                                                                 view(out, m, n)),
                   QMX_STATUS_OK);
       },
       [&](qmx_state_reader_s& r, int64_t width, Matrix& out) {
         // The trimming parameters are not saved: any will do at load.
         Owned<qmx_pp_robust_direct_standardization_handle_t> b(
             qmx_domain_adaptation_robust_direct_standardization_destroy);
         EXPECT_EQ(qmx_domain_adaptation_robust_direct_standardization_create(&b.h, 0, 0.0, 0.1, 9), QMX_STATUS_OK);
         const qmx_status_t s = adv::robust_direct_standardization_state_load(b.h, &r, width);
         out.assign(m * n, 0.0);
         if (s == QMX_STATUS_OK) {
           EXPECT_EQ(qmx_domain_adaptation_robust_direct_standardization_transform(b.h, view(source(), m, n),
                                                                                   view(out, m, n)),
                     QMX_STATUS_OK);
         }
         return s;
       },
       8 + 8 * 25},
      {"piecewise direct standardization",
       [&](qmx_state_writer_s& w, Matrix& out) {
         Owned<qmx_pp_piecewise_direct_standardization_handle_t> a(
             qmx_domain_adaptation_piecewise_direct_standardization_destroy);
         ASSERT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_create(&a.h, 3, 1, 0.05), QMX_STATUS_OK);
         ASSERT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_fit(a.h, view(source(), m, n),
                                                                              view(target(), m, n)),
                   QMX_STATUS_OK);
         ASSERT_EQ(adv::piecewise_direct_standardization_state_save(a.h, &w), QMX_STATUS_OK);
         out.assign(m * n, 0.0);
         ASSERT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_transform(a.h, view(source(), m, n),
                                                                                    view(out, m, n)),
                   QMX_STATUS_OK);
       },
       [&](qmx_state_reader_s& r, int64_t width, Matrix& out) {
         Owned<qmx_pp_piecewise_direct_standardization_handle_t> b(
             qmx_domain_adaptation_piecewise_direct_standardization_destroy);
         EXPECT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_create(&b.h, 3, 1, 0.05), QMX_STATUS_OK);
         const qmx_status_t s = adv::piecewise_direct_standardization_state_load(b.h, &r, width);
         out.assign(m * n, 0.0);
         if (s == QMX_STATUS_OK) {
           EXPECT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_transform(b.h, view(source(), m, n),
                                                                                      view(out, m, n)),
                     QMX_STATUS_OK);
         }
         return s;
       },
       // windows of 2, 3, 3, 3, 2 columns plus the intercept, each with its count word
       5 * 8 + 8 * (3 + 4 + 4 + 4 + 3)},
      {"saps",
       [&](qmx_state_writer_s& w, Matrix& out) {
         Owned<qmx_pp_saps_handle_t> a(qmx_transform_saps_destroy);
         ASSERT_EQ(qmx_transform_saps_create(&a.h, 2, 0.7, 1, 0.1), QMX_STATUS_OK);
         ASSERT_EQ(qmx_transform_saps_fit(a.h, view(source(), m, n), view(target(), m, n)), QMX_STATUS_OK);
         ASSERT_EQ(adv::saps_state_save(a.h, &w), QMX_STATUS_OK);
         out.assign(m * n, 0.0);
         ASSERT_EQ(qmx_transform_saps_transform(a.h, view(source(), m, n), view(out, m, n)), QMX_STATUS_OK);
       },
       [&](qmx_state_reader_s& r, int64_t width, Matrix& out) {
         Owned<qmx_pp_saps_handle_t> b(qmx_transform_saps_destroy);
         EXPECT_EQ(qmx_transform_saps_create(&b.h, 2, 0.7, 1, 0.1), QMX_STATUS_OK);
         const qmx_status_t s = adv::saps_state_load(b.h, &r, width);
         out.assign(m * n, 0.0);
         if (s == QMX_STATUS_OK) {
           EXPECT_EQ(qmx_transform_saps_transform(b.h, view(source(), m, n), view(out, m, n)), QMX_STATUS_OK);
         }
         return s;
       },
       3 * 8 + 8 * (5 + 10 + 40)},
      {"slope/bias",
       [&](qmx_state_writer_s& w, Matrix& out) {
         Owned<qmx_pp_slope_bias_handle_t> a(qmx_domain_adaptation_slope_bias_destroy);
         ASSERT_EQ(qmx_domain_adaptation_slope_bias_create(&a.h), QMX_STATUS_OK);
         ASSERT_EQ(qmx_domain_adaptation_slope_bias_fit(a.h, source().data(), target().data(), m), QMX_STATUS_OK);
         ASSERT_EQ(adv::slope_bias_state_save(a.h, &w), QMX_STATUS_OK);
         out.assign(m * n, 0.0);
         ASSERT_EQ(qmx_domain_adaptation_slope_bias_transform(a.h, source().data(), m * n, out.data()),
                   QMX_STATUS_OK);
       },
       [&](qmx_state_reader_s& r, int64_t width, Matrix& out) {
         Owned<qmx_pp_slope_bias_handle_t> b(qmx_domain_adaptation_slope_bias_destroy);
         EXPECT_EQ(qmx_domain_adaptation_slope_bias_create(&b.h), QMX_STATUS_OK);
         const qmx_status_t s = adv::slope_bias_state_load(b.h, &r, width);
         out.assign(m * n, 0.0);
         if (s == QMX_STATUS_OK) {
           EXPECT_EQ(qmx_domain_adaptation_slope_bias_transform(b.h, source().data(), m * n, out.data()),
                     QMX_STATUS_OK);
         }
         return s;
       },
       16},
      {"interval generator",
       [&](qmx_state_writer_s& w, Matrix& out) {
         Owned<qmx_interval_generator_handle_t> a(qmx_feature_selection_interval_generator_destroy);
         ASSERT_EQ(qmx_feature_selection_interval_generator_create(&a.h, 2, 1), QMX_STATUS_OK);
         ASSERT_EQ(qmx_feature_selection_interval_generator_fit(a.h, view(source(), m, n)), QMX_STATUS_OK);
         ASSERT_EQ(adv::interval_generator_state_save(a.h, &w), QMX_STATUS_OK);
         out.assign(m * 9, 0.0);
         ASSERT_EQ(qmx_feature_selection_interval_generator_transform(a.h, view(source(), m, n), view(out, m, 9)),
                   QMX_STATUS_OK);
       },
       [&](qmx_state_reader_s& r, int64_t width, Matrix& out) {
         Owned<qmx_interval_generator_handle_t> b(qmx_feature_selection_interval_generator_destroy);
         EXPECT_EQ(qmx_feature_selection_interval_generator_create(&b.h, 2, 1), QMX_STATUS_OK);
         const qmx_status_t s = adv::interval_generator_state_load(b.h, &r, width);
         out.assign(m * 9, 0.0);
         if (s == QMX_STATUS_OK) {
           EXPECT_EQ(qmx_feature_selection_interval_generator_transform(b.h, view(source(), m, n), view(out, m, 9)),
                     QMX_STATUS_OK);
         }
         return s;
       },
       0},
  };
  for (const RoundTrip& c : cases) {
    qmx_state_writer_s w;
    Matrix fitted, loaded;
    c.fit_and_save(w, fitted);
    EXPECT_EQ(w.bytes.size(), c.saved_bytes) << c.name;
    qmx_state_reader_s r = reader_of(w);
    ASSERT_EQ(c.load_and_transform(r, n, loaded), QMX_STATUS_OK) << c.name;
    EXPECT_EQ(r.position, r.size) << c.name << ": the load reads exactly what the save wrote";
    EXPECT_EQ(loaded, fitted) << c.name;
  }
}

// Loads into fresh handles of the given parameters; a refusal leaves them unfitted.
TEST(AdvancedState, LoadRefusals) {
  const Matrix ds3(12, 0.5);  // (3 + 1) x 3
  struct Case {
    const char* name;
    std::function<qmx_status_t(qmx_state_reader_s*, int64_t, int32_t* fitted_after)> load;
    qmx_state_writer_s saved;
    int64_t n;
    qmx_status_t expected;
  };
  auto ds = [](int intercept) {
    return [intercept](qmx_state_reader_s* r, int64_t n, int32_t* fitted) {
      Owned<qmx_pp_direct_standardization_handle_t> h(qmx_domain_adaptation_direct_standardization_destroy);
      EXPECT_EQ(qmx_domain_adaptation_direct_standardization_create(&h.h, intercept, 0.0), QMX_STATUS_OK);
      const qmx_status_t s = adv::direct_standardization_state_load(h.h, r, n);
      qmx_domain_adaptation_direct_standardization_is_fitted(h.h, fitted);
      return s;
    };
  };
  auto robust = [](qmx_state_reader_s* r, int64_t n, int32_t* fitted) {
    Owned<qmx_pp_robust_direct_standardization_handle_t> h(qmx_domain_adaptation_robust_direct_standardization_destroy);
    EXPECT_EQ(qmx_domain_adaptation_robust_direct_standardization_create(&h.h, 1, 0.0, 0.9, 3), QMX_STATUS_OK);
    const qmx_status_t s = adv::robust_direct_standardization_state_load(h.h, r, n);
    qmx_domain_adaptation_robust_direct_standardization_is_fitted(h.h, fitted);
    return s;
  };
  auto pds = [](int window, int intercept) {
    return [window, intercept](qmx_state_reader_s* r, int64_t n, int32_t* fitted) {
      Owned<qmx_pp_piecewise_direct_standardization_handle_t> h(
          qmx_domain_adaptation_piecewise_direct_standardization_destroy);
      EXPECT_EQ(qmx_domain_adaptation_piecewise_direct_standardization_create(&h.h, window, intercept, 0.0),
                QMX_STATUS_OK);
      const qmx_status_t s = adv::piecewise_direct_standardization_state_load(h.h, r, n);
      qmx_domain_adaptation_piecewise_direct_standardization_is_fitted(h.h, fitted);
      return s;
    };
  };
  auto saps = [](int components, int intercept) {
    return [components, intercept](qmx_state_reader_s* r, int64_t n, int32_t* fitted) {
      Owned<qmx_pp_saps_handle_t> h(qmx_transform_saps_destroy);
      EXPECT_EQ(qmx_transform_saps_create(&h.h, components, 1.0, intercept, 0.0), QMX_STATUS_OK);
      const qmx_status_t s = adv::saps_state_load(h.h, r, n);
      qmx_transform_saps_is_fitted(h.h, fitted);
      return s;
    };
  };
  auto slope_bias = [](qmx_state_reader_s* r, int64_t n, int32_t* fitted) {
    Owned<qmx_pp_slope_bias_handle_t> h(qmx_domain_adaptation_slope_bias_destroy);
    EXPECT_EQ(qmx_domain_adaptation_slope_bias_create(&h.h), QMX_STATUS_OK);
    const qmx_status_t s = adv::slope_bias_state_load(h.h, r, n);
    qmx_domain_adaptation_slope_bias_is_fitted(h.h, fitted);
    return s;
  };
  qmx_state_writer_s one_double;
  qmx_state_write_f64(&one_double, 2.0);
  qmx_state_writer_s huge_count;  // a count word promising 2^40 values, then one value
  qmx_state_write_i64(&huge_count, int64_t{1} << 40);
  qmx_state_write_f64(&huge_count, 1.0);
  // SAPS state of width 4 with 2 components and an intercept: 4, 8 and 28 values.
  const qmx_state_writer_s saps_4_2_1 = saved_arrays({Matrix(4, 0.1), Matrix(8, 0.2), Matrix(28, 0.3)});

  const Case cases[] = {
      {"DS count mismatch", ds(1), saved_arrays({Matrix(9, 0.5)}), 3, QMX_STATUS_CORRUPT_BUFFER},
      {"DS saved with intercept, loaded without", ds(0), saved_arrays({ds3}), 3, QMX_STATUS_CORRUPT_BUFFER},
      {"DS saved without intercept, loaded with", ds(1), saved_arrays({Matrix(9, 0.5)}), 3,
       QMX_STATUS_CORRUPT_BUFFER},
      {"DS width 0", ds(1), saved_arrays({ds3}), 0, QMX_STATUS_CORRUPT_BUFFER},
      {"DS nothing saved", ds(1), qmx_state_writer_s{}, 3, QMX_STATUS_CORRUPT_BUFFER},
      {"DS count beyond the bytes", ds(1), huge_count, 1 << 20, QMX_STATUS_CORRUPT_BUFFER},
      {"DS accepts its own layout", ds(1), saved_arrays({ds3}), 3, QMX_STATUS_OK},
      {"robust DS count mismatch", robust, saved_arrays({Matrix(13, 0.5)}), 3, QMX_STATUS_CORRUPT_BUFFER},
      {"robust DS width 0", robust, saved_arrays({ds3}), 0, QMX_STATUS_CORRUPT_BUFFER},
      {"PDS window_size 0", pds(0, 1), saved_arrays({Matrix(2, 1.0), Matrix(2, 1.0)}), 2,
       QMX_STATUS_CORRUPT_BUFFER},
      {"PDS window_size below 0", pds(-4, 1), saved_arrays({Matrix(2, 1.0), Matrix(2, 1.0)}), 2,
       QMX_STATUS_CORRUPT_BUFFER},
      {"PDS column count mismatch", pds(1, 1), saved_arrays({Matrix(2, 1.0), Matrix(3, 1.0)}), 2,
       QMX_STATUS_CORRUPT_BUFFER},
      {"PDS intercept mismatch", pds(1, 0), saved_arrays({Matrix(2, 1.0), Matrix(2, 1.0)}), 2,
       QMX_STATUS_CORRUPT_BUFFER},
      {"PDS fewer columns saved than the width", pds(1, 1), saved_arrays({Matrix(2, 1.0)}), 2,
       QMX_STATUS_CORRUPT_BUFFER},
      {"PDS width beyond the bytes left", pds(3, 1), saved_arrays({Matrix(1, 1.0)}), int64_t{1} << 40,
       QMX_STATUS_CORRUPT_BUFFER},
      {"PDS negative width", pds(3, 1), qmx_state_writer_s{}, -1, QMX_STATUS_CORRUPT_BUFFER},
      {"PDS width 0 reads nothing", pds(3, 1), qmx_state_writer_s{}, 0, QMX_STATUS_OK},
      {"PDS accepts its own layout", pds(1, 1), saved_arrays({Matrix(2, 1.0), Matrix(2, 1.0)}), 2, QMX_STATUS_OK},
      {"SAPS component mismatch", saps(3, 1), saps_4_2_1, 4, QMX_STATUS_CORRUPT_BUFFER},
      {"SAPS intercept mismatch", saps(2, 0), saps_4_2_1, 4, QMX_STATUS_CORRUPT_BUFFER},
      {"SAPS mean of another width", saps(2, 1), saps_4_2_1, 5, QMX_STATUS_CORRUPT_BUFFER},
      {"SAPS width 0", saps(2, 1), saps_4_2_1, 0, QMX_STATUS_CORRUPT_BUFFER},
      {"SAPS coefficients missing", saps(2, 1), saved_arrays({Matrix(4, 0.1), Matrix(8, 0.2)}), 4,
       QMX_STATUS_CORRUPT_BUFFER},
      {"SAPS accepts its own layout", saps(2, 1), saps_4_2_1, 4, QMX_STATUS_OK},
      {"SAPS component count capped at the width", saps(9, 1),
       saved_arrays({Matrix(2, 0.1), Matrix(4, 0.2), Matrix(10, 0.3)}), 2, QMX_STATUS_OK},
      {"slope/bias with 8 bytes", slope_bias, one_double, 1, QMX_STATUS_CORRUPT_BUFFER},
      {"slope/bias with nothing", slope_bias, qmx_state_writer_s{}, 1, QMX_STATUS_CORRUPT_BUFFER},
  };
  for (const Case& c : cases) {
    qmx_state_reader_s r = reader_of(c.saved);
    int32_t fitted = -1;
    EXPECT_EQ(c.load(&r, c.n, &fitted), c.expected) << c.name;
    EXPECT_EQ(fitted, c.expected == QMX_STATUS_OK ? 1 : 0) << c.name;
  }
}

TEST(AdvancedState, FailedLoadKeepsAFittedHandle) {
  Owned<qmx_pp_saps_handle_t> h(qmx_transform_saps_destroy);
  ASSERT_EQ(qmx_transform_saps_create(&h.h, 2, 0.7, 1, 0.1), QMX_STATUS_OK);
  ASSERT_EQ(qmx_transform_saps_fit(h.h, view(source(), 8, 5), view(target(), 8, 5)), QMX_STATUS_OK);
  const std::vector<double> coefficients = h.h->coefficients;
  const qmx_state_writer_s bad = saved_arrays({Matrix(5, 0.1), Matrix(10, 0.2), Matrix(7, 0.3)});
  qmx_state_reader_s r = reader_of(bad);
  EXPECT_EQ(adv::saps_state_load(h.h, &r, 5), QMX_STATUS_CORRUPT_BUFFER);
  EXPECT_EQ(h.h->coefficients, coefficients);
  EXPECT_EQ(h.h->mean.size(), 5u);
  EXPECT_EQ(h.h->width, 5);

  const qmx_state_writer_s good = saved_arrays({Matrix(12, 0.5)});
  Owned<qmx_pp_direct_standardization_handle_t> ds(qmx_domain_adaptation_direct_standardization_destroy);
  ASSERT_EQ(qmx_domain_adaptation_direct_standardization_create(&ds.h, 1, 0.0), QMX_STATUS_OK);
  qmx_state_reader_s r2 = reader_of(good);
  {
    qmx::testing::FailAllocation fail(0);
    EXPECT_EQ(adv::direct_standardization_state_load(ds.h, &r2, 3), QMX_STATUS_OUT_OF_MEMORY);
  }
  EXPECT_EQ(ds.h->fitted, 0);
}

}  // namespace
