// Dierckx's FITPACK curfit/fpcurf and splev. Arrays keep the routine's one-based indices
// through small accessors so each step reads as the published algorithm; the
// two-dimensional parts of the work array are column-major.
#include "numerics/smoothing_spline.hpp"

#include <algorithm>
#include <cmath>

namespace qmx::numerics {
namespace {

constexpr double kTolerance = 0.001;  // relative tolerance of f(p) = s
constexpr int kMaxIterations = 20;    // smoothing-parameter steps
constexpr double kCon1 = 0.1;
constexpr double kCon4 = 0.04;
constexpr double kCon9 = 0.9;
constexpr double kHalf = 0.5;

// Column-major array with leading dimension ld viewed with one-based (row, col).
template <class T>
struct Matrix1 {
  T* data;
  int64_t ld;
  T& operator()(int64_t i, int64_t j) const noexcept { return data[(i - 1) + (j - 1) * ld]; }
};

// One-based vector view.
template <class T>
struct Vector1 {
  T* data;
  T& operator()(int64_t i) const noexcept { return data[i - 1]; }
};

// Givens rotation that annihilates piv against the diagonal element ww (fpgivs).
void fpgivs(double piv, double& ww, double& cos, double& sin) noexcept {
  const double store = std::fabs(piv);
  double dd = 0.0;
  if (store >= ww) {
    const double r = ww / piv;
    dd = store * std::sqrt(1.0 + r * r);
  } else {
    const double r = piv / ww;
    dd = ww * std::sqrt(1.0 + r * r);
  }
  cos = ww / dd;
  sin = piv / dd;
  ww = dd;
}

// Applies the rotation to the pair (a, b) (fprota).
void fprota(double cos, double sin, double& a, double& b) noexcept {
  const double stor1 = a;
  const double stor2 = b;
  b = cos * stor2 + sin * stor1;
  a = cos * stor1 - sin * stor2;
}

// Jumps of the k-th derivative of the B-splines at the interior knots, into b (fpdisc).
void fpdisc(Vector1<const double> t, int64_t n, int64_t k2, Matrix1<double> b) noexcept {
  const int64_t k1 = k2 - 1;
  const int64_t k = k1 - 1;
  const int64_t nk1 = n - k1;
  const int64_t nrint = nk1 - k;
  const double an = static_cast<double>(nrint);
  const double fac = an / (t(nk1 + 1) - t(k1));
  double h[12];
  for (int64_t l = k2; l <= nk1; ++l) {
    const int64_t lmk = l - k1;
    for (int64_t j = 1; j <= k1; ++j) {
      const int64_t ik = j + k1;
      const int64_t lj = l + j;
      const int64_t lk = lj - k2;
      h[j - 1] = t(l) - t(lk);
      h[ik - 1] = t(l) - t(lj);
    }
    int64_t lp = lmk;
    for (int64_t j = 1; j <= k2; ++j) {
      int64_t jk = j;
      double prod = h[j - 1];
      for (int64_t i = 1; i <= k; ++i) {
        jk = jk + 1;
        prod = prod * h[jk - 1] * fac;
      }
      const int64_t lk = lp + k1;
      b(lmk, j) = (t(lk) - t(lp)) / prod;
      lp = lp + 1;
    }
  }
}

// Zero of the rational interpolant through (p1, f1), (p2, f2), (p3, f3), p3 <= 0 meaning
// infinity, and the bracket update keeping f1 > 0 > f3 (fprati).
double fprati(double& p1, double& f1, double p2, double f2, double& p3, double& f3) noexcept {
  double p = 0.0;
  if (!(p3 > 0.0)) {
    p = (p1 * (f1 - f3) * f2 - p2 * (f2 - f3) * f1) / ((f1 - f2) * f3);
  } else {
    const double h1 = f1 * (f2 - f3);
    const double h2 = f2 * (f3 - f1);
    const double h3 = f3 * (f1 - f2);
    p = -(p1 * p2 * h3 + p2 * p3 * h1 + p3 * p1 * h2) / (p1 * h1 + p2 * h2 + p3 * h3);
  }
  if (f2 < 0.0) {
    p3 = p2;
    f3 = f2;
  } else {
    p1 = p2;
    f1 = f2;
  }
  return p;
}

// Adds one knot at the middle data point of the knot interval with the largest residual
// sum among those still holding data points (fpknot). Returns false, changing nothing,
// when no interval qualifies (every interval with data fits exactly).
bool fpknot(Vector1<const double> x, Vector1<double> t, int32_t& n, Vector1<double> fpint,
            Vector1<int32_t> nrdata, int32_t& nrint, int32_t istart) noexcept {
  const int32_t k = (n - nrint - 1) / 2;
  double fpmax = 0.0;
  int32_t number = 0;
  int32_t maxpt = 0;
  int32_t maxbeg = 0;
  int32_t jbegin = istart;
  for (int32_t j = 1; j <= nrint; ++j) {
    const int32_t jpoint = nrdata(j);
    if (!(fpmax >= fpint(j)) && jpoint != 0) {
      fpmax = fpint(j);
      number = j;
      maxpt = jpoint;
      maxbeg = jbegin;
    }
    jbegin = jbegin + jpoint + 1;
  }
  if (number == 0) return false;
  const int32_t ihalf = maxpt / 2 + 1;
  const int32_t nrx = maxbeg + ihalf;
  const int32_t next = number + 1;
  for (int32_t j = next; j <= nrint; ++j) {
    const int32_t jj = next + nrint - j;
    fpint(jj + 1) = fpint(jj);
    nrdata(jj + 1) = nrdata(jj);
    const int32_t jk = jj + k;
    t(jk + 1) = t(jk);
  }
  nrdata(number) = ihalf - 1;
  nrdata(next) = maxpt - ihalf;
  const double am = maxpt;
  fpint(number) = fpmax * static_cast<double>(nrdata(number)) / am;
  fpint(next) = fpmax * static_cast<double>(nrdata(next)) / am;
  t(next + k) = x(nrx);
  n = n + 1;
  nrint = nrint + 1;
  return true;
}

// Knot count to add after a pass that still misses s: twice the last increase, or the
// count the last reduction of fp suggests, within [max(nplus/2, 1), 2 nplus].
int32_t next_knot_increase(int32_t nplus, double fpms, double fpold, double fp, double acc) noexcept {
  const int32_t doubled = nplus * 2;
  int32_t npl1 = doubled;
  if (fpold - fp > acc) {
    // Truncation as in the integer assignment; a quotient beyond 2 nplus cannot change the
    // result, so it is capped before the conversion.
    const double estimate = static_cast<double>(nplus) * fpms / (fpold - fp);
    npl1 = (estimate < static_cast<double>(doubled)) ? static_cast<int32_t>(estimate) : doubled;
  }
  return std::min(doubled, std::max({npl1, nplus / 2, int32_t{1}}));
}

}  // namespace

void fpbspl(const double* t, int32_t k, int32_t l, double* h, double x) noexcept {
  double hh[19];
  h[0] = 1.0;
  for (int32_t j = 1; j <= k; ++j) {
    for (int32_t i = 1; i <= j; ++i) hh[i - 1] = h[i - 1];
    h[0] = 0.0;
    for (int32_t i = 1; i <= j; ++i) {
      const int32_t li = l + i;
      const int32_t lj = li - j;
      const double tli = t[li - 1];
      const double tlj = t[lj - 1];
      if (tli == tlj) {
        h[i] = 0.0;
        continue;
      }
      const double f = hh[i - 1] / (tli - tlj);
      h[i - 1] = h[i - 1] + f * (tli - x);
      h[i] = f * (x - tlj);
    }
  }
}

void fpback(const double* a_data, const double* z_data, int32_t n, int32_t k, double* c_data,
            int32_t nest) noexcept {
  const Matrix1<const double> a{a_data, nest};
  const Vector1<const double> z{z_data};
  const Vector1<double> c{c_data};
  const int32_t k1 = k - 1;
  c(n) = z(n) / a(n, 1);
  int32_t i = n - 1;
  for (int32_t j = 2; j <= n; ++j) {
    double store = z(i);
    const int32_t i1 = (j <= k1) ? j - 1 : k1;
    int32_t m = i;
    for (int32_t l = 1; l <= i1; ++l) {
      m = m + 1;
      store = store - c(m) * a(i, l + 1);
    }
    c(i) = store / a(i, 1);
    i = i - 1;
  }
}

}  // namespace qmx::numerics

int qmx_fitpack_curfit(int32_t iopt, int32_t m, const double* x_data, const double* y_data, const double* w_data,
                       double xb, double xe, int32_t k, double s, int32_t nest, int32_t* n_io, double* t_data,
                       double* c_data, double* fp_out, double* wrk, int32_t* iwrk) noexcept {
  using namespace qmx::numerics;
  const int32_t k1 = k + 1;
  const int32_t k2 = k1 + 1;
  const int64_t ld = nest;
  const Vector1<const double> x{x_data};
  const Vector1<const double> y{y_data};
  const Vector1<const double> w{w_data};
  const Vector1<double> t{t_data};
  const Vector1<double> c{c_data};
  // Work array partition: fpint, z, a (nest x k1), b (nest x k2), g (nest x k2), q (m x k1).
  const Vector1<double> fpint{wrk};
  const Vector1<double> z{wrk + ld};
  const Matrix1<double> a{wrk + 2 * ld, ld};
  const Matrix1<double> b{wrk + 2 * ld + ld * k1, ld};
  const Matrix1<double> g{wrk + 2 * ld + ld * k1 + ld * k2, ld};
  const Matrix1<double> q{wrk + 2 * ld + ld * k1 + 2 * ld * k2, m};
  const Vector1<int32_t> nrdata{iwrk};

  int32_t n = *n_io;
  double fp = 0.0;
  auto finish = [&](int ier) {
    *n_io = n;
    *fp_out = fp;
    return ier;
  };

  double h[20];
  const double acc = kTolerance * s;
  const int32_t nmin = 2 * k1;
  const int32_t nmax = m + k1;
  int ier = 0;
  double fp0 = 0.0;
  double fpold = 0.0;
  double fpms = 0.0;
  int32_t nplus = 0;

  // Knot placement. A resumed call starts from the previous knots when the least-squares
  // polynomial was not good enough; otherwise from that polynomial.
  bool resume = false;
  if (iopt != 0 && n != nmin) {
    fp0 = fpint(n);
    fpold = fpint(n - 1);
    nplus = nrdata(n);
    resume = fp0 > s;
  }
  if (!resume) {
    n = nmin;
    fpold = 0.0;
    nplus = 0;
    nrdata(1) = m - 2;
  }

  // Interior knots as for interpolation: the data points (odd k) or the midpoints between
  // them (even k).
  auto place_interpolation_knots = [&] {
    const int32_t mk1 = m - k1;
    const int32_t k3 = k / 2;
    int32_t ti = k2;
    int32_t xj = k3 + 2;
    for (int32_t step = 1; step <= mk1; ++step, ++ti, ++xj) {
      t(ti) = (k3 * 2 == k) ? (x(xj) + x(xj - 1)) * kHalf : x(xj);
    }
  };

  int32_t nk1 = 0;
  bool restart = true;
  while (restart) {  // the passes restart once the knots were placed as for interpolation
    restart = false;
    for (int32_t iter = 1; iter <= m; ++iter) {
      if (n == nmin) ier = -2;
      int32_t nrint = n - nmin + 1;
      nk1 = n - k1;
      for (int32_t j = 1, i = n; j <= k1; ++j, --i) {
        t(j) = xb;
        t(i) = xe;
      }
      // Least-squares spline on these knots: the observation matrix is built row by row and
      // reduced to upper triangular form by Givens rotations; fp collects what is left over.
      fp = 0.0;
      for (int32_t i = 1; i <= nk1; ++i) {
        z(i) = 0.0;
        for (int32_t j = 1; j <= k1; ++j) a(i, j) = 0.0;
      }
      int32_t l = k1;
      for (int32_t it = 1; it <= m; ++it) {
        const double xi = x(it);
        const double wi = w(it);
        double yi = y(it) * wi;
        while (!(xi < t(l + 1) || l == nk1)) l = l + 1;
        fpbspl(t_data, k, l, h, xi);
        for (int32_t i = 1; i <= k1; ++i) {
          q(it, i) = h[i - 1];
          h[i - 1] = h[i - 1] * wi;
        }
        int32_t j = l - k1;
        for (int32_t i = 1; i <= k1; ++i) {
          j = j + 1;
          const double piv = h[i - 1];
          if (piv == 0.0) continue;
          double cos = 0.0;
          double sin = 0.0;
          fpgivs(piv, a(j, 1), cos, sin);
          fprota(cos, sin, yi, z(j));
          if (i == k1) break;
          int32_t i2 = 1;
          for (int32_t i1 = i + 1; i1 <= k1; ++i1) {
            i2 = i2 + 1;
            fprota(cos, sin, h[i1 - 1], a(j, i2));
          }
        }
        fp = fp + yi * yi;
      }
      if (ier == -2) fp0 = fp;
      // Kept for a resumed call.
      fpint(n) = fp0;
      fpint(n - 1) = fpold;
      nrdata(n) = nplus;
      fpback(a.data, z.data, nk1, k1, c_data, nest);

      fpms = fp - s;
      if (std::fabs(fpms) < acc) return finish(ier);
      if (fpms < 0.0) break;  // these knots suffice: smooth on them
      if (n == nmax) return finish(kCurfitInterpolating);
      if (n == nest) return finish(kCurfitNestReached);

      if (ier != 0) {
        nplus = 1;
        ier = 0;
      } else {
        nplus = next_knot_increase(nplus, fpms, fpold, fp, acc);
      }
      fpold = fp;

      // Weighted squared residuals per knot interval t(j+k) <= x <= t(j+k+1); a point on a
      // knot gives half its term to each side.
      double fpart = 0.0;
      int32_t i = 1;
      l = k2;
      bool is_new = false;
      for (int32_t it = 1; it <= m; ++it) {
        if (!(x(it) < t(l) || l > nk1)) {
          is_new = true;
          l = l + 1;
        }
        double term = 0.0;
        int32_t l0 = l - k2;
        for (int32_t j = 1; j <= k1; ++j) {
          l0 = l0 + 1;
          term = term + c(l0) * q(it, j);
        }
        const double r = w(it) * (term - y(it));
        term = r * r;
        fpart = fpart + term;
        if (is_new) {
          const double store = term * kHalf;
          fpint(i) = fpart - store;
          i = i + 1;
          fpart = store;
          is_new = false;
        }
      }
      fpint(nrint) = fpart;

      for (int32_t add = 1; add <= nplus; ++add) {
        if (!fpknot(x, t, n, fpint, nrdata, nrint, 1)) {
          // Every interval that still holds data points is fitted exactly, so the residual
          // rule has nowhere to put a knot: go on with the interpolation knots if they fit.
          if (nmax > nest) return finish(kCurfitNestReached);
          n = nmax;
        }
        if (n == nmax) {
          place_interpolation_knots();
          restart = true;
          break;
        }
        if (n == nest) break;
      }
      if (restart) break;
    }
  }
  if (ier == -2) return finish(kCurfitPolynomial);

  // Smoothing: the smoothing spline on these knots. The jumps of the k-th derivative, weighted
  // 1/p, are rotated into the triangularised observation matrix; p is iterated until
  // f(p) = fp(p) - s vanishes within acc.
  fpdisc(Vector1<const double>{t_data}, n, k2, b);
  double p1 = 0.0;
  double f1 = fp0 - s;
  double p3 = -1.0;
  double f3 = fpms;
  double p = 0.0;
  for (int32_t i = 1; i <= nk1; ++i) p = p + a(i, 1);
  const double rn = nk1;
  p = rn / p;
  bool ich1 = false;
  bool ich3 = false;
  const int32_t n8 = n - nmin;
  for (int iter = 1; iter <= kMaxIterations; ++iter) {
    const double pinv = 1.0 / p;
    for (int32_t i = 1; i <= nk1; ++i) {
      c(i) = z(i);
      g(i, k2) = 0.0;
      for (int32_t j = 1; j <= k1; ++j) g(i, j) = a(i, j);
    }
    for (int32_t it = 1; it <= n8; ++it) {
      for (int32_t i = 1; i <= k2; ++i) h[i - 1] = b(it, i) * pinv;
      double yi = 0.0;
      for (int32_t j = it; j <= nk1; ++j) {
        const double piv = h[0];
        double cos = 0.0;
        double sin = 0.0;
        fpgivs(piv, g(j, 1), cos, sin);
        fprota(cos, sin, yi, c(j));
        if (j == nk1) break;
        const int32_t i2 = (j > n8) ? nk1 - j : k1;
        for (int32_t i = 1; i <= i2; ++i) {
          const int32_t i1 = i + 1;
          fprota(cos, sin, h[i1 - 1], g(j, i1));
          h[i - 1] = h[i1 - 1];
        }
        h[i2] = 0.0;
      }
    }
    fpback(g.data, c_data, nk1, k2, c_data, nest);

    fp = 0.0;
    int32_t l = k2;
    for (int32_t it = 1; it <= m; ++it) {
      if (!(x(it) < t(l) || l > nk1)) l = l + 1;
      int32_t l0 = l - k2;
      double term = 0.0;
      for (int32_t j = 1; j <= k1; ++j) {
        l0 = l0 + 1;
        term = term + c(l0) * q(it, j);
      }
      const double r = w(it) * (term - y(it));
      fp = fp + r * r;
    }
    fpms = fp - s;
    if (std::fabs(fpms) < acc) return finish(kCurfitOk);
    if (iter == kMaxIterations) return finish(kCurfitMaxIterations);

    const double p2 = p;
    const double f2 = fpms;
    if (!ich3) {
      if (!(f2 - f3 > acc)) {
        // p was too large.
        p3 = p2;
        f3 = f2;
        p = p * kCon4;
        if (p <= p1) p = p1 * kCon9 + p2 * kCon1;
        continue;
      }
      if (f2 < 0.0) ich3 = true;
    }
    if (!ich1) {
      if (!(f1 - f2 > acc)) {
        // p was too small.
        p1 = p2;
        f1 = f2;
        p = p / kCon4;
        if (p3 < 0.0) continue;
        if (p >= p3) p = p2 * kCon1 + p3 * kCon9;
        continue;
      }
      if (f2 > 0.0) ich1 = true;
    }
    if (f2 >= f1 || f2 <= f3) return finish(kCurfitIrregular);
    p = fprati(p1, f1, p2, f2, p3, f3);
  }
  return finish(kCurfitMaxIterations);  // not reached: the last step returns above
}

void qmx_fitpack_splev(const double* t_data, int32_t n, const double* c_data, int32_t k, const double* x,
                       double* y, int32_t m) noexcept {
  using namespace qmx::numerics;
  if (m < 1) return;
  const Vector1<const double> t{t_data};
  const int32_t k1 = k + 1;
  const int32_t k2 = k1 + 1;
  const int32_t nk1 = n - k1;
  int32_t l = k1;
  int32_t l1 = l + 1;
  double h[20];
  for (int32_t i = 0; i < m; ++i) {
    const double arg = x[i];
    // The interval search starts from the previous point's interval.
    while (!(arg >= t(l) || l1 == k2)) {
      l1 = l;
      l = l - 1;
    }
    while (!(arg < t(l1) || l == nk1)) {
      l = l1;
      l1 = l + 1;
    }
    fpbspl(t_data, k, l, h, arg);
    double sp = 0.0;
    int32_t ll = l - k1;
    for (int32_t j = 1; j <= k1; ++j) {
      ll = ll + 1;
      sp = sp + c_data[ll - 1] * h[j - 1];
    }
    y[i] = sp;
  }
}
