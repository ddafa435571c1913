// The variable-selection wrappers: the frame they share and how each selection record
// becomes named entries. A packer moves the record's vectors into the container and takes
// every shape from the record's count fields, so a record whose counts and vectors
// disagree is refused by the shape-checked packing instead of promising values that do not
// exist.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "capi/method_result_frame.hpp"
#include "selection/bipls_selection.hpp"
#include "selection/bve_selection.hpp"
#include "selection/cars_selection.hpp"
#include "selection/coefficient_stability_selection.hpp"
#include "selection/emcuve_selection.hpp"
#include "selection/ga_selection.hpp"
#include "selection/interval_selection.hpp"
#include "selection/ipw_selection.hpp"
#include "selection/irf_selection.hpp"
#include "selection/iriv_selection.hpp"
#include "selection/pso_selection.hpp"
#include "selection/random_frog_selection.hpp"
#include "selection/randomization_selection.hpp"
#include "selection/rep_selection.hpp"
#include "selection/scars_selection.hpp"
#include "selection/shaving_selection.hpp"
#include "selection/sipls_selection.hpp"
#include "selection/spa_selection.hpp"
#include "selection/st_selection.hpp"
#include "selection/t2_selection.hpp"
#include "selection/uve_selection.hpp"
#include "selection/variable_selection.hpp"
#include "selection/vip_spa_selection.hpp"
#include "selection/vissa_selection.hpp"
#include "selection/wvc_selection.hpp"

namespace qmx::capi {

// ---------------------------------------------------------------- entry helpers

// A 1 x L series whose L is a record field.
inline void put_series(MethodResult& r, const char* name, std::vector<double> values, int64_t length) {
  put_matrix(r, name, std::move(values), 1, length);
}

// A 0/1 flag of a record as 0.0 or 1.0.
inline double flag_echo(int32_t flag) { return flag != 0 ? 1.0 : 0.0; }

// ---------------------------------------------------------------- packers

// The ranking's "method" is the caller's argument; everything else comes from the record.
void pack_selection(MethodResult& r, core::VariableSelectionResult& s, int32_t method);

void pack_selection(MethodResult& r, core::CarsSelectionResult& s);
void pack_selection(MethodResult& r, core::ScarsSelectionResult& s);
void pack_selection(MethodResult& r, core::RandomFrogSelectionResult& s);
void pack_selection(MethodResult& r, core::GaSelectionResult& s);
void pack_selection(MethodResult& r, core::PsoSelectionResult& s);
void pack_selection(MethodResult& r, core::VissaSelectionResult& s);
void pack_selection(MethodResult& r, core::IrivSelectionResult& s);
void pack_selection(MethodResult& r, core::IrfSelectionResult& s);
void pack_selection(MethodResult& r, core::IpwSelectionResult& s);

void pack_selection(MethodResult& r, core::ShavingSelectionResult& s);
void pack_selection(MethodResult& r, core::BveSelectionResult& s);
void pack_selection(MethodResult& r, core::RepSelectionResult& s);
void pack_selection(MethodResult& r, core::StSelectionResult& s);
void pack_selection(MethodResult& r, core::T2SelectionResult& s);
void pack_selection(MethodResult& r, core::SpaSelectionResult& s);
void pack_selection(MethodResult& r, core::VipSpaSelectionResult& s);
void pack_selection(MethodResult& r, core::WvcSelectionResult& s);
void pack_selection(MethodResult& r, core::WvcThresholdSelectionResult& s);

void pack_selection(MethodResult& r, core::StabilitySelectionResult& s);
void pack_selection(MethodResult& r, core::UveSelectionResult& s);
void pack_selection(MethodResult& r, core::EmcuveSelectionResult& s);
void pack_selection(MethodResult& r, core::RandomizationSelectionResult& s);
void pack_selection(MethodResult& r, core::IntervalSelectionResult& s);
void pack_selection(MethodResult& r, core::BiplsSelectionResult& s);
void pack_selection(MethodResult& r, core::SiplsSelectionResult& s);

// ---------------------------------------------------------------- the frame

// The body of a selection wrapper after its opening checks: `select(record)` on a fresh
// record (counts 0, best indices -1, vectors empty) and, on success, the record packed into
// a new container. Nothing is validated here that the algorithm validates itself.
template <class Record, class Select>
qmx_status_t select_record(const char* name, Context* ctx, MethodResult** out, Select&& select) noexcept {
  return fit_record<Record>(ctx, name, out, std::forward<Select>(select),
                            [](MethodResult& r, Record& record) { pack_selection(r, record); });
}

// A whole selection wrapper without value tests of its own: the opening checks over the
// layout's required pointers, then the body.
template <class Record, class Select>
qmx_status_t select_into(const char* name, Context* ctx, MethodResult** out,
                         std::initializer_list<const void*> required, Select&& select) noexcept {
  if (const qmx_status_t s = open_frame(ctx, name, out, required); s != QMX_STATUS_OK) return s;
  return select_record<Record>(name, ctx, out, std::forward<Select>(select));
}

}  // namespace qmx::capi
