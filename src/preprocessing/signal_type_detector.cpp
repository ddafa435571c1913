/*
 * Guesses which kind of spectral signal a matrix holds from its value statistics, and reports a
 * type code, a confidence and an optional reason text. The exported function checks the view and
 * hands plain pointers and sizes to qmx_signal_detect_impl, which gathers count, sums and extremes
 * in one pass, stops early on empty, all-NaN or preprocessed-looking data, and otherwise scores
 * five candidate types. Water bands shift three of the scores when an axis of matching length is
 * given. The highest score wins, its share of the total is the confidence, and below the threshold
 * the type becomes unknown.
 */
#include "preprocessing/signal_type_detector.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/alloc.hpp"
#include "core/view.hpp"
#include "preprocessing/typed_transform.hpp"

namespace {

// Reason words by type code; code 0 never wins the decision, so it has none.
constexpr const char* kTypeWords[] = {
    "", "absorbance", "reflectance", "reflectance%", "transmittance", "transmittance%"};

// The water bands looked at (nm): O-H overtone and combination bands.
constexpr double kWaterBands[] = {1450.0, 1940.0, 2500.0};
// Counted in columns, not nanometres: ten columns to the left of the band and, as the upper end is
// exclusive, nine to the right.
constexpr int64_t kBandHalfWindow = 10;

// Score steps, written as the sums they came from so they keep those exact bits.
constexpr double kHigh = 0.7 + 0.2;    // 0.8999999999999999
constexpr double kMedium = 0.4 + 0.2;  // 0.6000000000000001
constexpr double kBandLoss = -0.020000000000000004;
constexpr double kBandGainAbsorbance = 0.06;
constexpr double kBandGainFraction = 0.04000000000000001;

struct Stats {
  int64_t n = 0;
  double sum = 0.0;
  double sum_sq = 0.0;
  double min = 0.0;
  double max = 0.0;
};

struct Scores {
  double reflectance = 0.0;
  double reflectance_pct = 0.0;
  double transmittance = 0.0;
  double transmittance_pct = 0.0;
  double absorbance = 0.0;
};

// out_reason may be null; otherwise it needs room for kSignalReasonBytes, the size to which
// snprintf cuts longer text, ending zero included.
void write_reason(char* out_reason, const char* text) noexcept {
  if (out_reason != nullptr) std::snprintf(out_reason, qmx::pp::kSignalReasonBytes, "%s", text);
}

// Count, sum, sum of squares and extremes over every value, NaN skipped (infinities count).
Stats value_stats(const double* X, int64_t rows, int64_t cols) noexcept {
  Stats s;
  for (int64_t i = 0; i < rows; ++i) {
    const double* row = X + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      const double v = row[j];
      if (std::isnan(v)) continue;
      // The first value seeds both extremes; starting from the default zeros, data between 2 and 3
      // would report a minimum of 0.
      if (s.n == 0) {
        s.min = v;
        s.max = v;
      } else {
        if (v < s.min) s.min = v;
        if (v > s.max) s.max = v;
      }
      ++s.n;
      s.sum += v;
      s.sum_sq += v * v;
    }
  }
  return s;
}

bool looks_preprocessed(const Stats& s, double mean, double var) noexcept {
  // Rounding can make var zero or slightly negative for constant data, and an infinite value makes
  // it NaN; in each case the square root is skipped.
  if (var > 0.0) {
    const double sd = std::sqrt(var);
    if ((std::fabs(mean) < 0.01 && sd > 0.1) || (std::fabs(sd - 1.0) < 0.1 && std::fabs(mean) < 0.1)) return true;
  }
  return s.min < -0.5 && s.max < 0.5 && std::fabs(mean) < 0.01;
}

// Reflectance and transmittance, as fractions or in percent, from the range and the mean.
void range_scores(const Stats& s, double mean, Scores* sc) noexcept {
  if (s.min < 0.0) return;
  // A maximum above 1.2 and up to 1.5, or above 120, leaves all four scores at zero.
  if (s.max <= 1.2) {
    const bool over_one = s.max > 1.0;
    if (mean >= 0.1 && mean <= 0.8) {
      sc->reflectance = over_one ? 0.8 : 1.0;
    } else {
      sc->reflectance = over_one ? 0.5 : 0.7;
    }
    sc->transmittance = (mean >= 0.05 && mean <= 0.5) ? kMedium : 0.4;
  } else if (s.max > 1.5 && s.max <= 120.0) {
    const bool over_hundred = s.max > 100.0;
    if (mean >= 10.0 && mean <= 80.0) {
      sc->reflectance_pct = over_hundred ? 0.8 : 1.0;
    } else {
      sc->reflectance_pct = over_hundred ? 0.5 : 0.7;
    }
    // With a mean from 5 to just under 10 and a maximum above 100, this 0.6 beats the 0.5 of
    // reflectance_pct, the one case in this branch where transmittance leads.
    sc->transmittance_pct = (mean >= 5.0 && mean <= 50.0) ? kMedium : 0.4;
  }
}

double absorbance_score(const Stats& s, double mean) noexcept {
  if (!(s.min >= -0.5 && s.max >= 0.5 && s.max <= 5.0)) return 0.0;
  const bool shallow_min = s.min >= -0.2;
  double score = (mean >= 0.2 && mean <= 2.0) ? (shallow_min ? kHigh : 0.7) : (shallow_min ? kMedium : 0.4);
  // With min 0, max 1.8 and mean 0.6, 0.9 plus 0.1 gives 1.0, ahead of the 0.7 that range_scores
  // gives reflectance_pct for the same data.
  if (s.max >= 1.0) score += 0.1;
  return score;
}

// Water bands show as peaks in absorbance and as dips in reflectance or transmittance;
// the mean spectrum around each band on the axis shifts the fraction and absorbance
// scores. Skipped silently when scratch memory is unavailable.
void adjust_for_water_bands(const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                            Scores* sc) noexcept {
  auto* mean_spectrum = static_cast<double*>(qmx::core::xcalloc(static_cast<size_t>(cols), sizeof(double)));
  auto* counts = static_cast<int64_t*>(qmx::core::xcalloc(static_cast<size_t>(cols), sizeof(int64_t)));
  if (mean_spectrum == nullptr || counts == nullptr) {
    std::free(mean_spectrum);
    std::free(counts);
    return;
  }
  for (int64_t i = 0; i < rows; ++i) {
    const double* row = X + i * cols;
    for (int64_t j = 0; j < cols; ++j) {
      if (std::isnan(row[j])) continue;
      mean_spectrum[j] += row[j];
      ++counts[j];
    }
  }
  for (int64_t j = 0; j < cols; ++j) {
    if (counts[j] > 0) mean_spectrum[j] /= static_cast<double>(counts[j]);
  }
  std::free(counts);

  double axis_min = INFINITY;
  double axis_max = -INFINITY;
  for (int64_t j = 0; j < cols; ++j) {
    const double w = wavelengths[j];
    if (std::isnan(w)) continue;
    if (w < axis_min) axis_min = w;
    if (w > axis_max) axis_max = w;
  }

  int peaks = 0;
  int dips = 0;
  for (const double band : kWaterBands) {
    if (!(band >= axis_min && band <= axis_max)) continue;
    int64_t at = 0;
    double best = INFINITY;
    for (int64_t j = 0; j < cols; ++j) {
      // Finds the nearest column by full search, so the axis need not be sorted; a NaN wavelength
      // fails the comparison and equal distances keep the first.
      const double d = std::fabs(wavelengths[j] - band);
      if (d < best) {
        best = d;
        at = j;
      }
    }
    const int64_t lo = at - kBandHalfWindow > 0 ? at - kBandHalfWindow : 0;
    const int64_t hi = at + kBandHalfWindow < cols ? at + kBandHalfWindow : cols;
    double local_sum = 0.0;
    int64_t local_n = 0;
    for (int64_t j = lo; j < hi; ++j) {
      if (std::isnan(mean_spectrum[j])) continue;
      local_sum += mean_spectrum[j];
      ++local_n;
    }
    const double local = local_n > 0 ? local_sum / static_cast<double>(local_n) : 0.0;
    const double v = mean_spectrum[at];
    // A band counts when it is more than 5 percent off the window mean, which includes the band
    // itself: for a local of 0.50, above 0.525 is a peak and below 0.475 a dip.
    if (v > 1.05 * local) {
      ++peaks;
    } else if (v < 0.95 * local) {
      ++dips;
    }
  }
  std::free(mean_spectrum);

  // The bands vote by majority, and a draw changes nothing. The step is small: reflectance 1.0 and
  // absorbance 0.9 become 0.98 and 0.96, so reflectance still wins.
  if (peaks > dips) {
    sc->reflectance += kBandLoss;
    sc->transmittance += kBandLoss;
    sc->absorbance += kBandGainAbsorbance;
  } else if (dips > peaks) {
    sc->reflectance += kBandGainFraction;
    sc->transmittance += kBandGainFraction;
    sc->absorbance += kBandLoss;
  }
}

}  // namespace

qmx_status_t qmx_signal_detect_impl(const double* X, int64_t rows, int64_t cols, const double* wavelengths,
                                    int64_t n_wavelengths, int32_t* out_type, double confidence_threshold,
                                    double* out_confidence, char* out_reason) noexcept {
  if (out_type == nullptr || out_confidence == nullptr) return QMX_STATUS_NULL_POINTER;
  if (rows < 0 || cols < 0) return QMX_STATUS_INVALID_ARGUMENT;
  *out_type = QMX_SIGNAL_UNKNOWN;
  *out_confidence = 0.0;
  if (out_reason != nullptr) out_reason[0] = '\0';

  if (rows == 0 || cols == 0 || X == nullptr) {
    write_reason(out_reason, "Empty data");
    return QMX_STATUS_OK;
  }
  const Stats s = value_stats(X, rows, cols);
  if (s.n == 0) {
    write_reason(out_reason, "All-NaN data");
    return QMX_STATUS_OK;
  }
  const double mean = s.sum / static_cast<double>(s.n);
  const double var = s.sum_sq / static_cast<double>(s.n) - mean * mean;
  // Ends with a fixed confidence of 0.9 while the type stays unknown; the caller's threshold is
  // not applied.
  if (looks_preprocessed(s, mean, var)) {
    *out_confidence = 0.9;
    write_reason(out_reason, "Data appears preprocessed (centered/normalized)");
    return QMX_STATUS_OK;
  }

  Scores sc;
  range_scores(s, mean, &sc);
  sc.absorbance = absorbance_score(s, mean);
  // An axis of another length is ignored without an error, because it is indexed by column.
  if (wavelengths != nullptr && n_wavelengths == cols) adjust_for_water_bands(X, rows, cols, wavelengths, &sc);

  // Ties keep the earlier candidate.
  int32_t best_code = QMX_SIGNAL_REFLECTANCE;
  // Reflectance leads even at score zero, as for a maximum of 500 without band shifts; confidence
  // is then 0, and a positive threshold makes the type unknown.
  double best = sc.reflectance;
  const struct {
    int32_t code;
    double score;
  } rivals[] = {{QMX_SIGNAL_REFLECTANCE_PERCENT, sc.reflectance_pct},
                {QMX_SIGNAL_TRANSMITTANCE, sc.transmittance},
                {QMX_SIGNAL_TRANSMITTANCE_PERCENT, sc.transmittance_pct},
                {QMX_SIGNAL_ABSORBANCE, sc.absorbance}};
  for (const auto& r : rivals) {
    if (r.score > best) {
      best = r.score;
      best_code = r.code;
    }
  }
  double total = sc.reflectance + 0.0;
  total += sc.reflectance_pct;
  total += sc.transmittance;
  total += sc.transmittance_pct;
  total += sc.absorbance;
  // The winner's share of all five scores, so overlap lowers it: reflectance 1.0, transmittance
  // 0.6 and absorbance 0.9 give 1.0 / 2.5 = 0.4.
  const double confidence = total > 0.0 ? best / total : 0.0;

  if (out_reason != nullptr) {
    // best_code indexes kTypeWords, so the words must follow the numbering of the type codes. The
    // text names the best candidate even when the threshold turns the returned type into unknown.
    std::snprintf(out_reason, qmx::pp::kSignalReasonBytes,
                  "Range: [%.3f, %.3f] | Mean: %.3f | Detected: %s | Confidence: %.1f%%", s.min, s.max, mean,
                  kTypeWords[best_code], 100.0 * confidence);
  }
  *out_type = confidence < confidence_threshold ? QMX_SIGNAL_UNKNOWN : best_code;
  *out_confidence = confidence;
  return QMX_STATUS_OK;
}

extern "C" QMX_API qmx_status_t qmx_transform_signal_type_detector(const double* wavelengths, int64_t n_wavelengths,
                                                                   int32_t* out_type, double* out_confidence,
                                                                   char* out_reason, double confidence_threshold,
                                                                   qmx_matrix_view_t X) {
  if (out_type == nullptr || out_confidence == nullptr) return QMX_STATUS_NULL_POINTER;
  *out_type = QMX_SIGNAL_UNKNOWN;
  *out_confidence = 0.0;
  if (out_reason != nullptr) out_reason[0] = '\0';
  if (wavelengths != nullptr && n_wavelengths < 0) return QMX_STATUS_INVALID_ARGUMENT;
  return qmx::pp::guard([&]() -> qmx_status_t {
    const double* data = static_cast<const double*>(X.data);
    int64_t rows = X.rows;
    int64_t cols = X.cols;
    qmx_status_t s = qmx::core::validate_nonnull_view(X);
    if (s == QMX_STATUS_OK && X.dtype != QMX_DTYPE_F64) s = QMX_STATUS_DTYPE_MISMATCH;
    if (s == QMX_STATUS_OK && X.col_stride != 1) s = QMX_STATUS_STRIDE_INVALID;
    if (s != QMX_STATUS_OK) {
      // A view with no rows or no columns is empty data, whatever else is wrong with it.
      if (X.rows != 0 && X.cols != 0) return s;
      // Cleared so that qmx_signal_detect_impl takes its empty-data path and returns OK.
      data = nullptr;
      rows = 0;
      cols = 0;
    } else if (!qmx::core::view_is_empty(X) && X.row_stride != X.cols) {
      // Rows must lie back to back because the scan steps from row to row by cols.
      return QMX_STATUS_STRIDE_INVALID;
    }
    int32_t code = QMX_SIGNAL_UNKNOWN;
    // The code goes to a local first, so *out_type stays unknown unless detection succeeds.
    s = qmx_signal_detect_impl(data, rows, cols, wavelengths, n_wavelengths, &code, confidence_threshold,
                               out_confidence, out_reason);
    if (s != QMX_STATUS_OK) return s;
    *out_type = code;
    return QMX_STATUS_OK;
  });
}
