// A fit past a tied dominant pair. Where the data hold a tied pair at some component, a count
// that ends within the tied space answers 8; past it the answer is determined where it does
// not depend on the choice within the tied pair. The fit is run again with each of two
// orthogonal choices (the context's tie_choice), and the first is served where the two agree.
// A third value tied with the pair (or more) leaves a tie at the next component too, where
// each run takes its choice again: the tied space is spanned only past the last component
// either run took a choice at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "virazo/common.h"

namespace qmx::core {

// Which run of a fit past a tie: the plain one (a tie answers 8), or one taking the first or
// the second choice within every tied pair.
enum class TieRun { kPlain, kFirst, kSecond };

// Whether two coefficient sets of `count` entries, fitted with orthogonal choices within the
// same tied pairs, give one answer: they agree within the rounding of forming them, gamma of
// `products` (the products each entry went through) on their size, or within `move` of their
// size, how far the tied pairs' own rounding lets each choice move (Context::tie_move;
// infinite: nothing agrees). Where the count spans the tied space the choice moves them by that
// alone; where it does not, by the tied component's own share.
bool same_coefficients(const double* a, const double* b, size_t count, int64_t products, double move = 0.0);

// Restores the context's choice within tied pairs, however the runs end.
struct TieChoiceScope {
  Context* ctx;
  int32_t saved;
  ~TieChoiceScope() { ctx->tie_choice = saved; }
};

// Runs `fit(TieRun::kPlain)`; where it answered 8 at a tie (ctx->tie_component) before the
// `count`-th component, runs fit(kFirst) and fit(kSecond) with the context's choice set, each
// into a result of its own. `agree(status)` says whether the two runs, which both ended with
// `status` (0, or 7 where both spent the data at a later component), give one answer. Where
// they do, and neither took a choice at the count's last component (its tied space not
// spanned), that status is the answer with the first run's result (`first_served` set, and the
// first run's message for a 7); else the tie's 8 and message stand. Within a run that already
// takes a choice (a fit nested in another), the choice holds and only the plain run is made.
template <class Fit, class Agree>
qmx_status_t fit_past_ties(Context* ctx, int64_t count, bool& first_served, Fit&& fit, Agree&& agree) {
  first_served = false;
  if (ctx == nullptr || ctx->tie_choice >= 0) return fit(TieRun::kPlain);
  ctx->tie_component = -1;
  const qmx_status_t status = fit(TieRun::kPlain);
  const int64_t tied = ctx->tie_component;
  ctx->tie_component = -1;
  if (status != QMX_STATUS_CONVERGENCE_FAILED || tied < 0 || count <= tied + 1) return status;
  char refusal[sizeof ctx->error];
  std::memcpy(refusal, ctx->error, sizeof refusal);
  char first_refusal[sizeof ctx->error];
  qmx_status_t chosen = QMX_STATUS_OK;
  bool same = false;
  {
    TieChoiceScope scope{ctx, ctx->tie_choice};
    // The runs' judgements raise it at every tie they meet.
    ctx->tie_move = 0.0;
    ctx->tie_choice = 0;
    chosen = fit(TieRun::kFirst);
    std::memcpy(first_refusal, ctx->error, sizeof first_refusal);
    ctx->tie_choice = 1;
    const qmx_status_t other = fit(TieRun::kSecond);
    const bool spanned = count > ctx->tie_component + 1;
    same = spanned && chosen == other && (chosen == QMX_STATUS_OK || chosen == QMX_STATUS_NUMERICAL_FAILURE) &&
           agree(chosen);
  }
  ctx->tie_component = -1;
  if (!same) {
    std::memcpy(ctx->error, refusal, sizeof refusal);
    return status;
  }
  // Both choices spent the data at a component past the tie: that refusal (7) is the answer.
  if (chosen == QMX_STATUS_NUMERICAL_FAILURE) {
    std::memcpy(ctx->error, first_refusal, sizeof first_refusal);
  } else {
    ctx->clear_error();
  }
  first_served = true;
  return chosen;
}

// fit_past_ties for a fit whose result carries its `coefficients`: `run(into)` fits into the
// result it is given (`out` for the plain run, one of two of its own for each choice), and the
// choices agree where their coefficients do, each entry having gone through about
// rows + columns + targets + 8 products per component.
template <class Result, class Run>
qmx_status_t fit_past_ties_by_coefficients(Context& ctx, int32_t n_components, int64_t rows, int64_t columns,
                                           int64_t targets, Result& out, Run&& run) {
  Result choice[2];
  bool first_served = false;
  const qmx_status_t status = fit_past_ties(
      &ctx, n_components, first_served,
      [&](TieRun which) { return run(which == TieRun::kPlain ? out : choice[which == TieRun::kFirst ? 0 : 1]); },
      [&](qmx_status_t) {
        const std::vector<double>& a = choice[0].coefficients;
        const std::vector<double>& b = choice[1].coefficients;
        if (a.size() != b.size()) return false;
        const int64_t products = (rows + columns + targets + 8) * (static_cast<int64_t>(n_components) + 1);
        return same_coefficients(a.data(), b.data(), a.size(), products, ctx.tie_move);
      });
  if (first_served) out = std::move(choice[0]);
  return status;
}

}  // namespace qmx::core
