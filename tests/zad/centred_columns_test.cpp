// The superblock rows centre the superblock's columns: a column on a large offset gives the
// answer of the same data without it, within what centring rounds off it. On 20 rows of the
// large set (301 points, so that a second-derivative block is small beside the spectra) the
// block scales were once judged against a floor in the unit of the raw rows, which the offset
// swells, and a block of real spread was left unscaled.
#include <gtest/gtest.h>

#include <string>

#include "support/centred_columns.hpp"
#include "support/units_rows.hpp"

namespace {

TEST(CentredColumns, SuperblocksFitAsWithoutTheOffset) {
  using units_rows::list;
  // The identity and a second-derivative Savitzky-Golay filter, whose block is small.
  const units_rows::Settings bank = {list("op_kinds", {0, 9}), list("param_offsets", {0, 0, 3}),
                                     list("op_params", {11, 2, 2}), {"cv", 2}};
  const units_rows::Run rows[] = {
      {"zad_pop.ridge_superblock", bank, 20},
      {"zad_pop.ridge_active_superblock", bank, 20},
      {"zad_pop.ridge_mkl_superblock", bank, 20},
      {"zad_pop.zad_pls_superblock", bank, 20},
      {"zad_pop.zad_ridge_pls_superblock", bank, 20},
  };
  const int64_t column = 150;
  qmx_context_s* ctx = nullptr;
  ASSERT_EQ(qmx_context_create(&ctx), QMX_STATUS_OK);
  const units_rows::Data& d = units_rows::large_set();
  for (const units_rows::Run& row : rows) {
    // The operators read the raw spectra by their place, so only the offset of one column is
    // checked here: its level is what the superblock's centring removes.
    for (const centred_columns::Case& c : centred_columns::cases()) {
      if (c.kind != centred_columns::Kind::kOffset) continue;
      const centred_columns::Pair pair = centred_columns::pair_of(d, column, c);
      const units_rows::Outcome got = units_rows::run(ctx, row, pair.data, 1.0, 1.0);
      const units_rows::Outcome ref = units_rows::run(ctx, row, pair.reference, 1.0, 1.0);
      ASSERT_EQ(ref.status, 0) << row.method_id << ": " << ref.message;
      std::string what;
      EXPECT_LE(centred_columns::deviation(got, ref, false, &what), centred_columns::tolerance(d, column, c))
          << row.method_id << ", " << centred_columns::label(c) << ": " << what;
    }
  }
  qmx_context_destroy(ctx);
}

}  // namespace
