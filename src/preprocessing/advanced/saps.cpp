#include "preprocessing/advanced/saps.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "numerics/data_unit.hpp"
#include "numerics/eigen.hpp"
#include "numerics/rounding_bounds.hpp"
#include "preprocessing/typed_entries.hpp"

namespace qmx::pp::advanced {

namespace {

constexpr int kPowerIterations = 30;

int64_t components_for(int32_t n_components, int64_t d) noexcept {
  return std::min<int64_t>(std::max<int64_t>(n_components, 1), d);
}

// Leading N directions of the scatter matrix C (d x d, consumed; summed over `rows` centred
// rows about `mean`) by power iteration from e_c with Hotelling deflation: 30 products. A
// power step shrinks its error by lambda_2 / lambda_1 a pass, so 30 of them may stop well short
// of the eigenvector. What they leave is kept where its residual |C v - lambda v| shows an
// exact eigenvector of a matrix within what C carries (its sums, its centring, the deflations
// before, this product); otherwise the direction is the dominant eigenvector of C from its
// eigen-decomposition, on the passes' side. Two leading eigenvalues within twice what C
// carries hold no dominant direction: 8 is raised.
std::vector<double> power_directions(std::vector<double>& C, int64_t d, int64_t N, int64_t rows,
                                     const std::vector<double>& mean) {
  std::vector<double> P(element_count(N, d));
  std::vector<double> v(static_cast<size_t>(d));
  std::vector<double> w(static_cast<size_t>(d));
  auto multiply = [&](const std::vector<double>& in, std::vector<double>& out) {
    for (int64_t a = 0; a < d; ++a) {
      const double* row = C.data() + a * d;
      double s = 0.0;
      for (int64_t b = 0; b < d; ++b) s += row[b] * in[static_cast<size_t>(b)];
      out[static_cast<size_t>(a)] = s;
    }
  };
  // What C carries from its sums over the rows (gamma_rows of its trace, as a norm) and from
  // the centring (each centred value off by up to eps |mean|, twice through the product).
  double trace = 0.0;
  for (int64_t a = 0; a < d; ++a) trace += C[static_cast<size_t>(a * d + a)];
  const double mean_norm = qmx::numerics::norm_in_unit(mean.data(), mean.size());
  double carried = qmx::numerics::rounding_level(
      trace + 2.0 * std::sqrt(trace) * std::sqrt(static_cast<double>(rows)) * mean_norm, rows + 4);
  const auto frobenius = [&] { return qmx::numerics::norm_in_unit(C.data(), C.size()); };
  std::vector<double> copy, values, vectors;
  for (int64_t c = 0; c < N; ++c) {
    std::fill(v.begin(), v.end(), 0.0);
    v[static_cast<size_t>(c)] = 1.0;
    for (int it = 0; it < kPowerIterations; ++it) {
      multiply(v, w);
      double ss = 0.0;
      for (double x : w) ss += x * x;
      double s = std::sqrt(ss);
      // C w is of the data's size squared and its squares of the fourth power: where the norm
      // is far from 1, those may have left the doubles while C w has not, so the same sum is
      // taken again in the unit of C w.
      if (!(s >= 0x1p-500 && s <= 0x1p500)) s = qmx::numerics::ordered_norm_in_unit(w.data(), w.size());
      if (s <= 0.0) break;
      for (int64_t a = 0; a < d; ++a) v[static_cast<size_t>(a)] = w[static_cast<size_t>(a)] / s;
    }
    multiply(v, w);
    double lambda = 0.0;
    for (int64_t a = 0; a < d; ++a) lambda += v[static_cast<size_t>(a)] * w[static_cast<size_t>(a)];
    // The residual of the pair, against what C carries and what this product and the residual
    // itself round by (gamma_(d + 2) of |C|).
    const double c_norm = frobenius();
    for (int64_t a = 0; a < d; ++a) w[static_cast<size_t>(a)] -= lambda * v[static_cast<size_t>(a)];
    const double residual = qmx::numerics::norm_in_unit(w.data(), w.size());
    const double level = (carried + qmx::numerics::rounding_level(c_norm, d + 2)) * qmx::numerics::kBoundSlack;
    // A NaN residual is no fixed point; C of exact zeros has every vector for one.
    if (!(residual <= level) && c_norm > 0.0) {
      // C in its own power-of-two unit, so that the decomposition's squares stay in the doubles
      // at any scale of the data; the eigenvectors are those of C.
      const qmx::numerics::DataUnit unit = qmx::numerics::data_unit(C.data(), C.size());
      const qmx::numerics::PowerOfTwo down(-unit.exponent);
      copy.resize(C.size());
      for (size_t e = 0; e < C.size(); ++e) copy[e] = down(C[e]);
      values.resize(static_cast<size_t>(d));
      vectors.resize(C.size());
      const qmx_status_t status = qmx::numerics::symmetric_eigh(copy.data(), d, values.data(), vectors.data());
      if (status == QMX_STATUS_OUT_OF_MEMORY) throw std::bad_alloc();
      if (status != QMX_STATUS_OK) raise_status(QMX_STATUS_CONVERGENCE_FAILED);
      int64_t first = 0;
      for (int64_t a = 1; a < d; ++a) {
        if (values[static_cast<size_t>(a)] > values[static_cast<size_t>(first)]) first = a;
      }
      if (d > 1) {
        int64_t second = first == 0 ? 1 : 0;
        for (int64_t a = 0; a < d; ++a) {
          if (a != first && values[static_cast<size_t>(a)] > values[static_cast<size_t>(second)]) second = a;
        }
        // Each eigenvalue moves by at most what C carries: within twice that, a tie. (A NaN
        // gap is none either.)
        if (!(values[static_cast<size_t>(first)] - values[static_cast<size_t>(second)] > 2.0 * down(level))) {
          raise_status(QMX_STATUS_CONVERGENCE_FAILED);
        }
      }
      double along = 0.0;
      for (int64_t a = 0; a < d; ++a) along += vectors[static_cast<size_t>(a * d + first)] * v[static_cast<size_t>(a)];
      const double sign = along < 0.0 ? -1.0 : 1.0;
      for (int64_t a = 0; a < d; ++a) v[static_cast<size_t>(a)] = sign * vectors[static_cast<size_t>(a * d + first)];
      multiply(v, w);
      lambda = 0.0;
      for (int64_t a = 0; a < d; ++a) lambda += v[static_cast<size_t>(a)] * w[static_cast<size_t>(a)];
    }
    std::copy(v.begin(), v.end(), P.begin() + c * d);
    for (int64_t a = 0; a < d; ++a) {
      const double va = v[static_cast<size_t>(a)] * lambda;
      double* row = C.data() + a * d;
      for (int64_t b = 0; b < d; ++b) row[b] -= va * v[static_cast<size_t>(b)];
    }
    // The deflation's own rounding: gamma_3 of C's size and of lambda.
    carried += qmx::numerics::rounding_level(c_norm + std::fabs(lambda), 3);
  }
  return P;
}

}  // namespace

std::vector<double> augmented_matrix(const SAPSState& state, const MatrixIn& X) {
  const int64_t m = X.rows;
  const int64_t d = X.cols;
  const int64_t N = state.components_used;
  const int64_t width = d + N;
  std::vector<double> A(element_count(m, width));
  for (int64_t i = 0; i < m; ++i) {
    const double* x = X.data + i * d;
    double* a = A.data() + i * width;
    std::copy(x, x + d, a);
    for (int64_t c = 0; c < N; ++c) {
      const double* p = state.loadings.data() + c * d;
      double s = 0.0;
      for (int64_t j = 0; j < d; ++j) s += (x[j] - state.mean[static_cast<size_t>(j)]) * p[j];
      a[d + c] = state.score_weight * s;
    }
  }
  return A;
}

qmx_status_t saps_state_save(const qmx_pp_saps_handle_t* handle, qmx_state_writer_s* writer) noexcept {
  if (handle == nullptr || writer == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    write_f64s(writer, handle->mean);
    write_f64s(writer, handle->loadings);
    write_f64s(writer, handle->coefficients);
    return QMX_STATUS_OK;
  });
}

qmx_status_t saps_state_load(qmx_pp_saps_handle_t* handle, qmx_state_reader_s* reader, int64_t n) noexcept {
  if (handle == nullptr || reader == nullptr) return QMX_STATUS_NULL_POINTER;
  return guard([&] {
    if (n < 1) return QMX_STATUS_CORRUPT_BUFFER;
    const int64_t N = components_for(handle->n_components, n);
    const int64_t c = handle->fit_intercept != 0 ? 1 : 0;
    std::vector<double> mean, loadings, coefficients;
    if (!read_feature_vector(reader, n, mean, "mean")) return QMX_STATUS_CORRUPT_BUFFER;
    if (!read_f64s(reader, N, n, loadings, "loadings")) return QMX_STATUS_CORRUPT_BUFFER;
    // n + N + c cannot overflow once n values were read: n is bounded by the buffer.
    if (!read_f64s(reader, n + N + c, n, coefficients, "coefficients")) return QMX_STATUS_CORRUPT_BUFFER;
    handle->mean = std::move(mean);
    handle->loadings = std::move(loadings);
    handle->coefficients = std::move(coefficients);
    handle->components_used = N;
    handle->width = n;
    handle->fitted = 1;
    return QMX_STATUS_OK;
  });
}

}  // namespace qmx::pp::advanced

namespace adv = qmx::pp::advanced;

extern "C" QMX_API qmx_status_t qmx_transform_saps_create(qmx_pp_saps_handle_t** out, int n_components,
                                                          double score_weight, int fit_intercept, double ridge) {
  return adv::create_handle(out, [&](qmx_pp_saps_handle_t& h) {
    h.n_components = n_components;
    h.score_weight = score_weight;
    h.fit_intercept = fit_intercept != 0 ? 1 : 0;
    h.ridge = ridge;
  });
}

extern "C" QMX_API void qmx_transform_saps_destroy(qmx_pp_saps_handle_t* handle) { adv::destroy_handle(handle); }

extern "C" QMX_API qmx_status_t qmx_transform_saps_fit(qmx_pp_saps_handle_t* handle, qmx_matrix_view_t X,
                                                       qmx_matrix_view_t T) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_fit_pair(X, T); s != QMX_STATUS_OK) return s;
  return adv::guard([&] {
    const adv::MatrixIn x = adv::matrix_in(X);
    const int64_t m = x.rows;
    const int64_t d = x.cols;
    // The fitted state is built on a scratch record and moved in only on success.
    adv::SAPSState next;
    next.n_components = handle->n_components;
    next.score_weight = handle->score_weight;
    next.fit_intercept = handle->fit_intercept;
    next.ridge = handle->ridge;
    next.mean.assign(static_cast<size_t>(d), 0.0);
    for (int64_t j = 0; j < d; ++j) {
      double s = 0.0;
      for (int64_t i = 0; i < m; ++i) s += x(i, j);
      next.mean[static_cast<size_t>(j)] = s / static_cast<double>(m);
    }
    next.components_used = adv::components_for(handle->n_components, d);

    // Scatter matrix of the centred rows, each element summed over the rows in order.
    std::vector<double> centred(adv::element_count(m, d));
    for (int64_t i = 0; i < m; ++i) {
      for (int64_t j = 0; j < d; ++j) {
        centred[static_cast<size_t>(i * d + j)] = x(i, j) - next.mean[static_cast<size_t>(j)];
      }
    }
    std::vector<double> C(adv::element_count(d, d), 0.0);
    for (int64_t a = 0; a < d; ++a) {
      double* row = C.data() + a * d;
      for (int64_t i = 0; i < m; ++i) {
        const double* z = centred.data() + i * d;
        const double za = z[a];
        for (int64_t b = a; b < d; ++b) row[b] += za * z[b];
      }
    }
    for (int64_t a = 0; a < d; ++a) {
      for (int64_t b = 0; b < a; ++b) C[static_cast<size_t>(a * d + b)] = C[static_cast<size_t>(b * d + a)];
    }
    next.loadings = adv::power_directions(C, d, next.components_used, m, next.mean);

    const std::vector<double> A = adv::augmented_matrix(next, x);
    const adv::MatrixIn design{A.data(), m, d + next.components_used};
    // Every design column is in X's units (the scores too, score_weight being a pure number).
    const double magnitude = qmx::numerics::max_abs_of(x.data, static_cast<size_t>(m) * static_cast<size_t>(d));
    next.coefficients =
        adv::fit_ols(design, adv::matrix_in(T), next.fit_intercept != 0, next.ridge, nullptr, 0, -1, magnitude);
    next.width = d;
    next.fitted = 1;
    static_cast<adv::SAPSState&>(*handle) = std::move(next);
    return QMX_STATUS_OK;
  });
}

QMX_TYPED_TRANSFORM(qmx_transform_saps_transform, qmx_pp_saps_handle_t) {
  if (handle == nullptr) return QMX_STATUS_NULL_POINTER;
  if (const qmx_status_t s = adv::check_transform(handle->fitted != 0, X, out, handle->width); s != QMX_STATUS_OK) {
    return s;
  }
  return adv::guard([&] {
    const adv::MatrixIn x = adv::matrix_in(X);
    // The design is a separate buffer, so out may be X itself.
    const std::vector<double> A = adv::augmented_matrix(*handle, x);
    const int64_t d = x.cols;
    const int64_t width = d + handle->components_used;
    auto* o = static_cast<double*>(out.data);
    for (int64_t i = 0; i < x.rows; ++i) {
      adv::map_row(A.data() + i * width, handle->coefficients.data(), width, d, handle->fit_intercept != 0,
                   o + i * d);
    }
    return QMX_STATUS_OK;
  });
}

extern "C" QMX_API qmx_status_t qmx_transform_saps_is_fitted(const qmx_pp_saps_handle_t* handle, int32_t* out) {
  return adv::is_fitted(handle, out);
}
