/*
 * Checks the Arrow streams that the IC calls return: names, types, nullability, values, segment
 * bounds, empty results, lifetime and equality across parallel settings. A test loads a panel into
 * an engine, builds a JSON config and reads the result into a Table with IcTable, or with ReadAll
 * when it holds the stream itself. Tables are then compared with CSV fixtures, with literal values
 * or with each other through TableBytes. Columns are addressed by position, with five fixed ones
 * before the groups in the per-date table and 25 in the summary, so a change of column order
 * breaks many checks at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "ic_test_util.h"

namespace vantor::capi {
namespace {

const char* const kFields = R"("factorColumn": "factor", "labelColumn": "label")";

// Adds the comma only when something follows it, so the default argument still gives valid JSON.
std::string Config(const std::string& extra = "") {
  return std::string("{") + kFields + (extra.empty() ? "" : ", " + extra) + "}";
}

// The segment train ends where test begins, which checks the exclusive end; test is padded to
// check trimming and has an open end; empty lies years after the panel and must still get its row.
const char* const kSegments =
    R"("segments": {"train": ["2024-01-01", "2024-01-07"], " test ": ["2024-01-07", null], "empty": ["2030-01-01", "2031-01-01"]})";

// A failed load is recorded without stopping the test, since a constructor cannot use a fatal
// assertion.
struct FixtureEngine : Engine {
  FixtureEngine() { EXPECT_EQ(Load(h, IcFixturePanel()), VN_SUCCESS) << LastError(); }
};

TEST(IcStreams, PerDateStreamMatchesTheFixture) {
  FixtureEngine e;
  Table t = IcTable(vn_analyze_ic_atomic, e.h, Config(R"("quantileGroups": 3)"));
  ExpectTableMatchesFixture(t, "capi_atomic.csv");
  // Five fixed columns, three groups and the long-short column: 5 + 3 + 1 = 9.
  ASSERT_EQ(t.columns.size(), 9u);
  EXPECT_EQ(t[0].format, "u");
  // The date column is text and declared free of nulls; masking the flag leaves other schema flags
  // out of the comparison.
  EXPECT_EQ(t[0].flags & ARROW_FLAG_NULLABLE, 0);
  for (size_t c = 1; c < t.columns.size(); ++c) {
    // In Arrow's format strings g is float64, u is UTF-8 text and i is int32. The cross-section
    // count is a float64 here as well.
    EXPECT_EQ(t[c].format, "g");
    EXPECT_EQ(t[c].flags & ARROW_FLAG_NULLABLE, ARROW_FLAG_NULLABLE);
  }
  EXPECT_EQ(t.batchRows.size(), 1u);
  // Drop-NA removes the date with a single pair (its IC is NaN).
  ExpectTableMatchesFixture(IcTable(vn_analyze_ic_atomic, e.h, Config(R"("quantileGroups": 3, "dropNa": true)")),
                            "capi_atomic_dropna.csv");
}

TEST(IcStreams, SummaryStreamMatchesTheFixture) {
  FixtureEngine e;
  Table total = IcTable(vn_analyze_ic_summary, e.h, Config(R"("quantileGroups": 3)"));
  // Both checks read the same CSV: the trailing numbers 1, 1 go with the single total row here,
  // and 2, 3 with the three segment rows below.
  ExpectTableMatchesFixture(total, "capi_summary.csv", 1, 1);
  // 25 fixed columns and three groups.
  ASSERT_EQ(total.columns.size(), 28u);
  // Name, first date and last date are text that every row must have, even a segment holding no
  // date.
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(total[c].format, "u");
    EXPECT_EQ(total[c].flags & ARROW_FLAG_NULLABLE, 0);
  }
  EXPECT_EQ(total[3].format, "i");
  EXPECT_EQ(total[3].flags & ARROW_FLAG_NULLABLE, ARROW_FLAG_NULLABLE);
  // Segments in configuration order, the names trimmed, [start, end) bounds: 2024-01-07 is test's alone.
  Table segments = IcTable(vn_analyze_ic_summary, e.h, Config(std::string(R"("quantileGroups": 3, )") + kSegments));
  ExpectTableMatchesFixture(segments, "capi_summary.csv", 2, 3);
  // The same expressions evaluated instead of loaded give the same stream.
  Table computed = IcTable(vn_compute_ic_summary, e.h,
                           std::string(R"({"factor": "$factor", "label": " $label ", "quantileGroups": 3, )") + kSegments + "}");
  // The label expression is padded with spaces, which must make no difference either.
  EXPECT_EQ(TableBytes(computed), TableBytes(segments));
}

TEST(IcStreams, ComputedExpressionsAreEvaluatedPerInstrument) {
  FixtureEngine e;
  // A factor scaled and shifted by constants ranks the same way: every rank statistic stays.
  Table plain = IcTable(vn_compute_ic_summary, e.h, R"({"factor": "$factor", "label": "$label", "quantileGroups": 3})");
  // The multiplier has to be positive: a negative one would reverse the ranks and the equalities
  // below would no longer hold.
  Table scaled = IcTable(vn_compute_ic_summary, e.h, R"({"factor": "$factor * 2 + 1", "label": "$label", "quantileGroups": 3})");
  ASSERT_EQ(plain.columns.size(), scaled.columns.size());
  EXPECT_EQ(scaled[3].ints, plain[3].ints);
  EXPECT_PRED2(SameNumber, scaled[5].values[0], plain[5].values[0]);   // rank_ic_mean
  EXPECT_PRED2(SameNumber, scaled[4].values[0], plain[4].values[0]);   // ic_mean
  EXPECT_PRED2(SameNumber, scaled[21].values[0], plain[21].values[0]);  // benchmark_aggregate_return
  // A boolean factor enters as 1.0 and 0.0.
  Table flag = IcTable(vn_compute_ic_summary, e.h, R"({"factor": "$factor > 0", "label": "$label"})");
  EXPECT_EQ(flag.Rows(), 1);
}

TEST(IcStreams, SegmentBoundsWithOffsetsReadTheUtcClockUnderAnyHostZone) {
  // Changes the zone of the whole process and puts it back at the end of the scope, so it does not
  // leak into later tests. A variable that was unset is removed again, because an empty TZ is not
  // the same setting as none.
  struct ScopedTz {
    std::string saved;
    bool had;
    explicit ScopedTz(const char* tz) : had(std::getenv("TZ") != nullptr) {
      // Copied before setenv, which may invalidate the pointer that getenv returned.
      if (had) saved = std::getenv("TZ");
      setenv("TZ", tz, 1);
      tzset();
    }
    ~ScopedTz() {
      if (had)
        setenv("TZ", saved.c_str(), 1);
      else
        unsetenv("TZ");
      // The C library keeps the zone it last read, so the restored variable takes effect only
      // after another tzset.
      tzset();
    }
  };
  FixtureEngine e;
  // The bounds are raw JSON, quotes included, so that a plain null can be passed for an open end.
  auto summary = [&](const char* start, const char* end) {
    return TableBytes(IcTable(vn_analyze_ic_summary, e.h,
                              Config(std::string(R"("segments": {"s": [)") + start + ", " + end + "]}")));
  };
  // Both ends in the hours around midnight of 2024-01-05 UTC, a date of the panel: read at another clock
  // than the UTC one, the date falls on the other side of the bound.
  std::string before, after, openStart;
  {
    ScopedTz tz("UTC");
    // The panel's date stands at midnight: 2024-01-05 00:00 falls after this end of 23:00 the day
    // before, but ahead of the 07:00 end used next, so only the second table includes it.
    before = summary(R"("2024-01-02")", R"("2024-01-04 23:00:00")");
    after = summary(R"("2024-01-02")", R"("2024-01-05 07:00:00")");
    openStart = summary("null", R"("2024-01-04T23:00:00Z")");
  }
  // If these two were equal, the comparisons in the loop could not tell one clock from another.
  ASSERT_NE(before, after);
  for (const char* zone : {"UTC", "Asia/Shanghai"}) {
    ScopedTz tz(zone);
    SCOPED_TRACE(zone);
    // An offset: the UTC clock of that instant (at Shanghai's clock it would be 07:00 on the 5th).
    EXPECT_EQ(summary(R"(" 2024-01-02 ")", R"("2024-01-05T08:00:00+09:00")"), before);
    // 19:00 at -05:00 is midnight UTC of 2024-01-02, and 07:00 at +08:00 is 23:00 UTC of
    // 2024-01-04. A space before the offset is accepted.
    EXPECT_EQ(summary(R"("2024-01-01T19:00:00-05:00")", R"("2024-01-05 07:00:00 +08:00")"), before);
    // Z and no zone: as written, never shifted by the host's zone.
    EXPECT_EQ(summary(R"("2024/1/2")", R"("1/5/2024 07:00")"), after);
    EXPECT_EQ(summary(R"("2024-1-2 00:00")", R"("2024-01-05T07:00:00Z")"), after);
    EXPECT_EQ(summary("null", R"("2024-01-04T23:00:00Z")"), openStart);
  }
  // 08:00 at +09:00 is 23:00 UTC of the day before, so the last date held is the 4th although the
  // bound is written as the 5th.
  Table t = IcTable(vn_analyze_ic_summary, e.h, Config(R"("segments": {"s": ["2024-01-02", "2024-01-05T08:00:00+09:00"]})"));
  EXPECT_EQ(t[1].texts, std::vector<std::string>{"2024-01-02"});
  EXPECT_EQ(t[2].texts, std::vector<std::string>{"2024-01-04"});
}

TEST(IcStreams, SegmentRefusals) {
  FixtureEngine e;
  struct Case {
    const char* segments;
    int32_t status;
    const char* message;
  };
  // Only null opens a bound; an empty text counts as an unreadable date. Names are compared after
  // trimming, so a padded a duplicates a. Bounds are compared after conversion to UTC: midnight of
  // 2024-01-03 at +01:00 is 23:00 UTC of 2024-01-02, equal to the end given, so the range is empty
  // and refused. A wrong shape or element type is an invalid argument, while text that is no date
  // is a failure.
  const Case cases[] = {
      {R"({})", VN_INVALID_ARGUMENT, "Segments cannot be empty when provided. (Parameter 'Segments')"},
      {R"({"a": [null, null], " a ": ["2024-01-01", null]})", VN_INVALID_ARGUMENT,
       "Segments contains duplicate segment name: a (Parameter 'Segments')"},
      {R"({"a": ["2024-01-03", "2024-01-03"]})", VN_INVALID_ARGUMENT,
       "Segments[a] requires End > Start under [Start, End) semantics. (Parameter 'Segments')"},
      {R"({"a": ["2024-01-03T00:00:00+01:00", "2024-01-02T23:00:00Z"]})", VN_INVALID_ARGUMENT,
       "Segments[a] requires End > Start under [Start, End) semantics. (Parameter 'Segments')"},
      {R"({" ": [null, null]})", VN_INVALID_ARGUMENT, "Property segments contains empty segment name."},
      {R"({"a": ["2024-01-01"]})", VN_INVALID_ARGUMENT, "Property segments.a must be [start, end]."},
      {R"({" a ": ["2024-01-01", null, null]})", VN_INVALID_ARGUMENT, "Property segments.a must be [start, end]."},
      {R"({"a": "2024-01-01"})", VN_INVALID_ARGUMENT, "Property segments.a must be [start, end]."},
      {R"({"a": [20240101, null]})", VN_INVALID_ARGUMENT, "Property segments.a[0] must be string or null."},
      {R"({"train": [null, true]})", VN_INVALID_ARGUMENT, "Property segments.train[1] must be string or null."},
      {R"({"a": [null, ["2024-01-01"]]})", VN_INVALID_ARGUMENT, "Property segments.a[1] must be string or null."},
      {R"({"a": ["2024-13-01", null]})", VN_FAILURE, "The text '2024-13-01' is not a recognised date and time."},
      {R"({"a": [null, " soon "]})", VN_FAILURE, "The text 'soon' is not a recognised date and time."},
      {R"({"a": [null, ""]})", VN_FAILURE, "The text '' is not a recognised date and time."},
      {R"([["a", null, null]])", VN_INVALID_ARGUMENT, "Property segments must be an object."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    // The case text is pasted in unquoted, so it can be any JSON value, such as the array in the
    // last case.
    IcOutcome o = RunIc(vn_analyze_ic_summary, e.h, Config(std::string(R"("segments": )") + c.segments).c_str());
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.error, c.message);
  }
  // An open segment holds every date; one holding none still has its row, dated by its bounds.
  Table t = IcTable(vn_analyze_ic_summary, e.h,
                    Config(R"("segments": {"all": [null, null], "later": ["2031-01-01", null], "none": [null, null]})"));
  // Rows follow the order of the keys. The segment called none has two open bounds and so holds
  // the same dates as all; equal ranges under different names are allowed.
  EXPECT_EQ(t[0].texts, (std::vector<std::string>{"all", "later", "none"}));
  EXPECT_EQ(t[1].texts, (std::vector<std::string>{"2024-01-01", "2031-01-01", "2024-01-01"}));
  // With an open end and no dates, later has no last date to show and gets 1970-01-01, while its
  // first date comes from its own start bound.
  EXPECT_EQ(t[2].texts, (std::vector<std::string>{"2024-01-12", "1970-01-01", "2024-01-12"}));
  EXPECT_EQ(t[3].ints, (std::vector<int32_t>{10, 0, 10}));
}

// Every label NaN: no date at all. Every date with one pair, under drop-NA: every date dropped.
TEST(IcStreams, EmptyResults) {
  // The per-date columns that come before the groups, whatever their number.
  const std::vector<std::string> fixed = {"dt", "ic", "rank_ic", "cross_section_count", "benchmark"};
  Engine none;
  // Each row ends with its close and open values, used below as factor and label, so the NaN in
  // last place leaves no usable pair.
  ASSERT_EQ(Load(none.h, Panel({{"A", kJan1, 1, std::nan("")}, {"B", kJan1, 2, std::nan("")}})), VN_SUCCESS);
  const char* noDates = R"({"factorColumn": "close", "labelColumn": "open", "quantileGroups": 4})";
  Table atomic = IcTable(vn_analyze_ic_atomic, none.h, noDates);
  std::vector<std::string> names = fixed;
  // With no date at all the qret_g columns are absent although four groups were asked for; when
  // dates exist but are all dropped, as further down, they stay.
  names.push_back("q_long_short");
  EXPECT_EQ(ColumnNames(atomic), names);
  EXPECT_EQ(atomic.Rows(), 0);
  // An empty result still delivers one batch, with zero rows, and not a stream that ends at once.
  EXPECT_EQ(atomic.batchRows, std::vector<int64_t>{0});
  Table summary = IcTable(vn_analyze_ic_summary, none.h, noDates);
  // The summary keeps its group columns in both empty cases: 25 + 4 = 29.
  EXPECT_EQ(summary.columns.size(), 29u);
  EXPECT_EQ(summary.columns.back().name, "qaggret_g3");
  EXPECT_EQ(summary.Rows(), 0);
  // Options are still checked when there is nothing to analyse.
  IcOutcome refused = RunIc(vn_analyze_ic_summary, none.h, R"({"factorColumn": "close", "labelColumn": "open", "quantileGroups": 1})");
  EXPECT_EQ(refused.status, VN_INVALID_ARGUMENT);
  EXPECT_EQ(refused.error, "QuantileGroups must be >= 2. (Parameter 'options')");

  Engine single;
  // A has a pair on both dates and B only a NaN label on the second, so each date is left with
  // exactly one pair.
  ASSERT_EQ(Load(single.h, Panel({{"A", kJan1, 1, 0.1}, {"A", kJan1 + 1, 2, 0.2}, {"B", kJan1 + 1, 3, std::nan("")}})),
            VN_SUCCESS);
  const char* dropAll = R"({"factorColumn": "close", "labelColumn": "open", "quantileGroups": 4, "dropNa": true})";
  atomic = IcTable(vn_analyze_ic_atomic, single.h, dropAll);
  names = fixed;
  for (int g = 0; g < 4; ++g) names.push_back("qret_g" + std::to_string(g));
  names.push_back("q_long_short");
  EXPECT_EQ(ColumnNames(atomic), names);
  EXPECT_EQ(atomic.Rows(), 0);
  summary = IcTable(vn_analyze_ic_summary, single.h, dropAll);
  EXPECT_EQ(summary.columns.size(), 29u);
  EXPECT_EQ(summary.Rows(), 0);
  // Without drop-NA the single-pair dates are rows whose IC is NaN.
  atomic = IcTable(vn_analyze_ic_atomic, single.h, R"({"factorColumn": "close", "labelColumn": "open"})");
  ASSERT_EQ(atomic.Rows(), 2);
  // Takes the IC of the first date and the rank IC of the second, so both columns and both rows
  // are touched.
  EXPECT_TRUE(std::isnan(atomic[1].values[0]) && std::isnan(atomic[2].values[1]));
  // Usable pairs are counted, not instruments: the second date has two instruments and still
  // counts 1.
  EXPECT_EQ(atomic[3].values, (std::vector<double>{1, 1}));
}

TEST(IcStreams, GroupColumnsAndDateTexts) {
  Engine e;
  // Timestamps in milliseconds with a fraction of a second, on two dates of ten instruments.
  std::vector<std::optional<std::string>> symbols;
  std::vector<std::optional<int64_t>> ms;
  std::vector<std::optional<double>> f, l;
  for (int d = 0; d < 2; ++d)
    for (int i = 0; i < 10; ++i) {
      std::string name = "S";
      symbols.push_back(name += std::to_string(i));
      ms.push_back(1704187800250 + d * 86400000LL);  // 2024-01-02 09:30:00.250 UTC
      // The ten factor values of a date are distinct, as many as the groups requested below.
      f.push_back(i * (d + 1));
      // 7 and 10 have no common divisor, so i * 7 % 10 meets 0 to 9 once each, as 0, 7, 4, 1 and
      // so on: distinct labels in another order than the factor.
      l.push_back(0.01 * ((i * 7) % 10));
    }
  // The column is named when but configured as When: the lookup ignores case, and the output takes
  // the configured spelling.
  ASSERT_EQ(Load(e.h, TestStream::Of({Batch({Utf8("code", symbols), Timestamp("when", 'm', "", ms), Float64("f", f), Float64("l", l)})}),
                 R"({"dateColumn": "When", "instrumentColumn": "code"})"),
            VN_SUCCESS)
      << e.LastError();
  // $L finds the column l, since the leading $ is dropped and case is ignored.
  const char* json = R"({"factorColumn": "f", "labelColumn": "$L", "quantileGroups": 10})";
  Table atomic = IcTable(vn_analyze_ic_atomic, e.h, json);
  // 5 fixed + 10 groups + 1 long-short = 16, which puts q_long_short at index 15.
  ASSERT_EQ(atomic.columns.size(), 16u);
  EXPECT_EQ(atomic[0].name, "When");
  // Times are written to the whole second, so the 250 milliseconds disappear.
  EXPECT_EQ(atomic[0].texts, (std::vector<std::string>{"2024-01-02 09:30:00", "2024-01-03 09:30:00"}));
  for (int g = 0; g < 10; ++g) EXPECT_EQ(atomic[5 + static_cast<size_t>(g)].name, "qret_g" + std::to_string(g));
  EXPECT_EQ(atomic[15].name, "q_long_short");
  Table summary = IcTable(vn_analyze_ic_summary, e.h, json);
  // 25 + 10 = 35, with the groups at indexes 25 to 34.
  ASSERT_EQ(summary.columns.size(), 35u);
  EXPECT_EQ(summary[25].name, "qaggret_g0");
  EXPECT_EQ(summary[34].name, "qaggret_g9");
  // The summary gives the day alone, even where the per-date table shows a time.
  EXPECT_EQ(summary[1].texts, std::vector<std::string>{"2024-01-02"});
  EXPECT_EQ(summary[2].texts, std::vector<std::string>{"2024-01-03"});
}

TEST(IcStreams, StreamOutlivesItsEngineAndEndsAfterOneBatch) {
  for (IcCallFn call : {vn_analyze_ic_atomic, vn_analyze_ic_summary}) {
    // Declared outside the inner block, so the stream is still held when the engine goes out of
    // scope.
    ArrowArrayStream* out = nullptr;
    Table expected;
    {
      FixtureEngine e;
      expected = IcTable(call, e.h, Config());
      // A second call with the same config, left unread until the engine is gone.
      ASSERT_EQ(call(e.h, Config().c_str(), &out), VN_SUCCESS);
      // A later load does not touch it either.
      ASSERT_EQ(Load(e.h, Panel({{"Z", kJan1, 1, 2}})), VN_SUCCESS);
    }
    ASSERT_NE(out, nullptr);
    Table t = ReadAll(out);
    EXPECT_EQ(TableBytes(t), TableBytes(expected));
    for (int i = 0; i < 2; ++i) {
      ArrowArray batch{};
      // Arrow signals the end of a stream by a zero return and a null release; asking twice checks
      // that the end is repeatable.
      EXPECT_EQ(out->get_next(out, &batch), 0);
      EXPECT_EQ(batch.release, nullptr);
    }
    // ReadAll has not released the stream, as the get_next calls above still use it, so it is
    // released here, once.
    vn_release_array_stream(out);
  }
}

// A panel with ties, NaN and infinite values and jagged dates, large enough for the parallel loops.
TestStream GeneratedPanel() {
  // The seed is fixed, but the standard leaves the distribution algorithms to each library, so
  // values may vary between platforms. That is harmless as long as results are compared only
  // within one loaded panel.
  std::mt19937_64 rng(3);
  std::normal_distribution<double> z(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::optional<std::string>> symbols;
  std::vector<std::optional<int32_t>> days;
  std::vector<std::optional<double>> f, l, c;
  for (int i = 0; i < 300; ++i)
    for (int d = 0; d < 80; ++d) {
      // Leaves out about a tenth of the 300 * 80 = 24000 rows. Skipping before the first push_back
      // keeps all columns the same length.
      if (u(rng) < 0.1) continue;
      std::string name = "I";
      symbols.push_back(name += std::to_string(i));
      days.push_back(kJan1 + d);
      // Rounding to quarters creates ties: 1.13 * 4 = 4.52 rounds to 5 and gives 1.25, and 1.3
      // gives the same.
      double x = std::round(z(rng) * 4) / 4;
      f.push_back(u(rng) < 0.02 ? std::nan("") : x);
      // About one label in fifty is infinite; the others follow the factor weakly, using x even
      // where the stored factor is NaN.
      l.push_back(u(rng) < 0.02 ? HUGE_VAL : 0.01 * (0.1 * x + z(rng)));
      // Starts near 10 and rises by about 1 a day, which keeps it well away from zero for the
      // division in the computed label.
      c.push_back(10 + d + z(rng));
    }
  return TestStream::Of({Batch({Utf8("symbol", symbols), Date32("dt", days), Float64("factor", f), Float64("label", l),
                                Float64("close", c)})});
}

TEST(IcStreams, SameBytesForEveryParallelSetting) {
  Engine e;
  ASSERT_EQ(Load(e.h, GeneratedPanel()), VN_SUCCESS);
  // Segments a and b overlap from 2024-01-15 to 2024-01-31, so these dates count in two rows.
  const std::string common =
      R"("quantileGroups": 7, "factorNormalizeMethod": "robust", "segments": {"a": [null, "2024-02-01"], "b": ["2024-01-15", null]})";
  struct Call {
    IcCallFn fn;
    std::string keys;
  };
  // The third call builds its label from close, which puts expression evaluation under the same
  // comparison.
  const Call calls[] = {{vn_analyze_ic_atomic, kFields},
                        {vn_analyze_ic_summary, kFields},
                        {vn_compute_ic_summary, R"("factor": "$factor", "label": "Ref($close, -2) / $close - 1")"}};
  for (const Call& c : calls) {
    std::string reference;
    // The setting without parallelism comes first, so its bytes are the reference for the parallel
    // ones.
    for (const char* setting : {R"("parallelByDate": false)", R"("parallelByDate": true, "maxDegreeOfParallelism": 1)",
                                R"("parallelByDate": true, "maxDegreeOfParallelism": 2)",
                                R"("parallelByDate": true, "maxDegreeOfParallelism": 0)"}) {
      SCOPED_TRACE(setting);
      Table t = IcTable(c.fn, e.h, "{" + c.keys + ", " + common + ", " + setting + "}");
      if (reference.empty()) {
        reference = TableBytes(t);
        // Keeps the comparison meaningful, since tables without rows would match under any
        // setting.
        EXPECT_GT(t.Rows(), 0);
      } else {
        EXPECT_EQ(TableBytes(t), reference);
      }
    }
  }
}

}  // namespace
}  // namespace vantor::capi
