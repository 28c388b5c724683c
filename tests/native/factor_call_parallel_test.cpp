/*
 * Pins down that running the factors of one call in parallel changes neither the result bits nor
 * the reported error. MakeState builds a repeatable workspace, Config turns factor texts into a
 * run config, and Compute runs the export path under a forced parallelism mode, giving column bits
 * or an error. Reference evaluates the same factors one instrument at a time, as the yardstick for
 * both modes. The mode is a static setting of ArrowSessionRunner, so Compute sets it before the
 * run and puts it back to Auto afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "arrow_result_reader.h"
#include "core/errors.h"
#include "native/arrow_session_runner.h"
#include "native/native_call_context.h"
#include "native/native_run_config.h"
#include "test_util.h"

namespace vantor {
namespace {

using testing::Doubles;
using Parallelism = ArrowSessionRunner::FactorParallelism;

// Instruments listed on staggered days of one calendar, with gaps of NaN. "extra" is missing from the
// last instrument only, "onlyA" is present in the first only.
NativeLoadedStatePtr MakeState(FactorPanelAlignmentMode mode, int instruments = 24, int days = 300) {
  auto ws = std::make_shared<FactorWorkspace>(mode == FactorPanelAlignmentMode::Union ? WorkspaceCrossInstrumentMode::Union
                                                                                      : WorkspaceCrossInstrumentMode::Jagged);
  // A fixed seed and unsigned arithmetic that wraps modulo 2^64 give the same data on each run.
  uint64_t state = 12345;
  auto uniform = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift leaves 53 bits, which a double holds exactly; dividing by 2^53 gives a value from
    // 0 up to but not including 1.
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int i = 0; i < instruments; ++i) {
    // In the jagged layout instrument 9 starts on day 63 % 60 = 3, so the same row index means
    // different dates in different instruments. In the union layout all start on day 0.
    const int first = mode == FactorPanelAlignmentMode::Union ? 0 : (i * 7) % 60;
    std::vector<DateTime> dates;
    std::vector<double> close, volume, extra;
    double c = 20 + i;
    for (int d = first; d < days; ++d) {
      dates.push_back(*DateTime::FromUnixSeconds(1'577'836'800 + static_cast<int64_t>(d) * 86'400));
      // Moves by at most 2 percent a day, and also during a gap, so the price after a gap is not
      // simply the one before it.
      c *= 1 + 0.04 * (uniform() - 0.5);
      // Three days in a row out of 97, one day earlier for each next instrument: days 97 to 99 for
      // the first, 96 to 98 for the second.
      const bool gap = (d + i) % 97 < 3;
      close.push_back(gap ? nan : c);
      volume.push_back(gap || uniform() < 0.01 ? nan : 1000 + 500 * uniform());
      extra.push_back(uniform());
    }
    // Consecutive ASCII characters: 24 instruments run from A to X, and 40 run on to 'h' through
    // the punctuation after 'Z'.
    const std::string name = std::string(1, static_cast<char>('A' + i));
    FieldList fields{{"close", Doubles(close)}, {"volume", Doubles(volume)}};
    if (i + 1 < instruments) fields.push_back({"extra", Doubles(extra)});
    if (i == 0) fields.push_back({"onlyA", Doubles(extra)});
    ws->Add(name, std::make_shared<const FactorData>(fields, name, Array<DateTime>::FromVector(dates)));
  }
  return ArrowSessionRunner::BuildLoadedState(ImportedWorkspace{ws, {"close", "volume"}}, "dt", "symbol");
}

// Element-wise, rolling, cross-sectional, cross-instrument, resampled and extension-operator factors, with
// sub-trees repeated within and across factors and one text given twice.
const std::vector<std::string> kFactors = {
    "$close / Ref($close, 1) - 1",
    "Mean($close > Ref($close, 1), 5) - Mean($close < Ref($close, 1), 5)",
    "Std($close, 10) / $close",
    "Sum(Greater($close - Ref($close, 1), 0), 10) / (Sum(Abs($close - Ref($close, 1)), 10) + 1e-12)",
    "Corr($close, Log($volume + 1), 10)",
    "Quantile($close, 20, 0.8) / $close + Rank($close, 20)",
    "IdxMax($close, 15) - IdxMin($close, 15) + Max($close, 15) / Min($close, 15)",
    "CSRank($close / Ref($close, 1))",
    "CSZScore(Std($close, 10)) + CSMean($volume)",
    "TResample($close, '1w', 'last')",
    "TSZScore(Ref($close, 1), 5) + TSZScore(Ref($close, 1), 5)",
    "ChangeInstrument('B', Mean($close, 5))",
    "If($close > Ref($close, 1), $volume, -$volume)",
    "$close / Ref($close, 1) - 1",
};

// Texts are joined into the JSON without escaping, so a factor must not contain a double quote or
// a backslash. `extra` goes in after the array and must bring its own leading comma.
NativeRunConfig Config(const std::vector<std::string>& factors, const char* extra = "") {
  std::string json = "{\"factors\": [";
  for (size_t k = 0; k < factors.size(); ++k) json += (k ? ", \"" : "\"") + factors[k] + "\"";
  return NativeRunConfig::Parse(json + "]" + extra + "}");
}

// Values are kept as bit patterns because comparing doubles would fail on equal NaNs and would
// miss a difference between 0.0 and -0.0.
struct Outcome {
  std::vector<std::vector<uint64_t>> bits;  // per factor column
  std::string error;
  int kind = -1;
};

Outcome Compute(const NativeLoadedStatePtr& state, const NativeRunConfig& config, Parallelism mode) {
  // A fresh context for each run, so that nothing kept in it by one mode can reach the other.
  NativeCallContext context;
  ArrowSessionRunner::SetFactorParallelism(mode);
  Outcome o;
  try {
    ArrowArrayStream* stream = ArrowSessionRunner::EvaluateAndExport(state, config, context);
    testing::Table t = testing::ReadAll(stream);
    // Release frees what the stream holds and needs the struct intact, so the struct itself is
    // freed second.
    stream->release(stream);
    std::free(stream);
    // Factor values start at the third column.
    for (size_t c = 2; c < t.columns.size(); ++c) {
      std::vector<uint64_t> bits(t[c].values.size());
      std::memcpy(bits.data(), t[c].values.data(), bits.size() * sizeof(double));
      o.bits.push_back(std::move(bits));
    }
  } catch (const FactorError& e) {
    o.error = e.what();
    o.kind = static_cast<int>(e.Kind());
  }
  ArrowSessionRunner::SetFactorParallelism(Parallelism::Auto);
  return o;
}

// Each factor alone, instrument by instrument, without anything shared: the reference.
std::vector<std::vector<uint64_t>> Reference(const NativeLoadedStatePtr& state, const NativeRunConfig& config,
                                             const std::optional<double>& fill) {
  NativeCallContext context;
  std::vector<std::vector<uint64_t>> out;
  for (const std::string& f : config.Factors) {
    CompiledFactorPtr compiled = context.GetOrCompile(f);
    std::vector<uint64_t> bits;
    // Series are appended in instrument order, which has to be the row order of the exported table
    // for the bits to line up.
    for (size_t i = 0; i < state->InstrumentData.size(); ++i) {
      DoubleArray s = ArrowSessionRunner::EvaluateExpressionSeries(*state, *compiled, i);
      for (double v : s) {
        // EvaluateExpressionSeries is not given the config, so the fill that the export applies is
        // repeated here by hand.
        if (fill && std::isnan(v)) v = *fill;
        uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        bits.push_back(b);
      }
    }
    out.push_back(std::move(bits));
  }
  return out;
}

TEST(FactorCallParallel, SameBitsInParallelInOrderAndFactorByFactor) {
  for (FactorPanelAlignmentMode mode : {FactorPanelAlignmentMode::Jagged, FactorPanelAlignmentMode::Union}) {
    NativeLoadedStatePtr state = MakeState(mode);
    for (const char* extra : {"", ", \"fillNaValue\": -1"}) {
      NativeRunConfig config = Config(kFactors, extra);
      SCOPED_TRACE(std::string(mode == FactorPanelAlignmentMode::Union ? "union" : "jagged") + extra);
      const Outcome never = Compute(state, config, Parallelism::Never);
      const Outcome always = Compute(state, config, Parallelism::Always);
      ASSERT_EQ(never.error, "");
      ASSERT_EQ(always.error, "");
      const auto reference = Reference(state, config, config.FillNaValue);
      // The first and last factors have the same text, so this also requires a repeated factor to
      // keep a column of its own. It has to stop the test on failure, as the loop below indexes by
      // factor.
      ASSERT_EQ(never.bits.size(), kFactors.size());
      for (size_t f = 0; f < kFactors.size(); ++f) {
        EXPECT_EQ(never.bits[f], reference[f]) << kFactors[f];
        EXPECT_EQ(always.bits[f], reference[f]) << kFactors[f];
      }
    }
  }
}

TEST(FactorCallParallel, CrossSectionalLoopsNestInsideTheCallsLoop) {
  // Enough values for the cross-sectional snapshots to run their own parallel loop.
  for (FactorPanelAlignmentMode mode : {FactorPanelAlignmentMode::Jagged, FactorPanelAlignmentMode::Union}) {
    // 40 instruments of up to 8000 days give as many as 320,000 values per field.
    NativeLoadedStatePtr state = MakeState(mode, 40, 8000);
    NativeRunConfig config = Config({"CSRank(Mean($close, 5))", "CSZScore($close) + CSRank($volume)", "Mean($close, 5)"});
    const Outcome always = Compute(state, config, Parallelism::Always);
    ASSERT_EQ(always.error, "");
    EXPECT_EQ(always.bits, Reference(state, config, std::nullopt));
  }
}

TEST(FactorCallParallel, TheErrorIsTheOneTheOrderOfFactorsThenInstrumentsMeetsFirst) {
  NativeLoadedStatePtr state = MakeState(FactorPanelAlignmentMode::Jagged);
  // Factor 3 fails for the last instrument only, factor 4 for every instrument but the first: taken
  // instrument by instrument, factor 4 would fail first.
  struct Case {
    std::vector<std::string> factors;
    std::string error;
  } cases[] = {
      {{"Mean($close, 5)", "CSRank($close)", "Ref($extra, 1) + 1", "$onlyA * 2", "$close"},
       "Field 'extra' not found."},
      {{"$close", "Mean($onlyA, 3)", "Ref($extra, 1)"}, "Field 'onlyA' not found."},
      {{"TSZScore($close, 5)", "CSRank($extra)"}, ""},
  };
  for (const Case& c : cases) {
    NativeRunConfig config = Config(c.factors);
    const Outcome never = Compute(state, config, Parallelism::Never);
    const Outcome always = Compute(state, config, Parallelism::Always);
    // Without this check, a case that stopped failing would still pass the comparisons below, with
    // two empty errors.
    EXPECT_NE(never.error, "") << c.factors.back();
    // The last case leaves its text open and only requires both modes to agree on it.
    if (!c.error.empty()) {
      EXPECT_EQ(never.error, c.error);
    }
    EXPECT_EQ(always.error, never.error);
    EXPECT_EQ(always.kind, never.kind);
    // One failing factor means no columns at all, not even those of the factors before it.
    EXPECT_TRUE(never.bits.empty());
    EXPECT_TRUE(always.bits.empty());
  }
}

}  // namespace
}  // namespace vantor
