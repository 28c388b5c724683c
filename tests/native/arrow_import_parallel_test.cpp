// The import run on the calling thread and in parallel tasks (rows of one batch split over tasks, batches
// written one at a time or together) must build the same workspace byte for byte and fail with the same
// error: the one a row-by-row reading of the stream meets first.

#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "arrow_test_stream.h"
#include "core/errors.h"
#include "native/arrow_session_import.h"

namespace vantor {
namespace {

using namespace vantor::testing;

constexpr int64_t kDay = 86'400;
constexpr int64_t kStart = 1'600'000'000;

struct Row {
  std::optional<std::string> symbol;
  std::optional<int64_t> seconds;
  std::optional<double> close;
  std::optional<int64_t> volume;
  std::optional<std::string> text;
};

std::optional<std::string> DateText(std::optional<int64_t> seconds) {
  if (!seconds) return std::nullopt;
  std::time_t t = static_cast<std::time_t>(*seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text);
}

// Dates as timestamps in seconds, or as text (parsed once, then copied).
TestArray BatchOf(const std::vector<Row>& rows, bool textDates = false) {
  std::vector<std::optional<std::string>> symbols, texts, dateTexts;
  std::vector<std::optional<int64_t>> dates, volumes;
  std::vector<std::optional<double>> closes;
  for (const Row& r : rows) {
    symbols.push_back(r.symbol);
    dates.push_back(r.seconds);
    dateTexts.push_back(DateText(r.seconds));
    closes.push_back(r.close);
    volumes.push_back(r.volume);
    texts.push_back(r.text);
  }
  return Batch({Utf8("symbol", symbols), textDates ? Utf8("dt", dateTexts) : Timestamp("dt", 's', "", dates), Float64("close", closes),
                Int64("volume", volumes), StringView("text", texts, 64)});
}

TestStream StreamOf(const std::vector<Row>& rows, size_t batchRows, bool textDates = false) {
  std::vector<TestArray> batches;
  for (size_t b = 0; b < rows.size(); b += batchRows)
    batches.push_back(BatchOf({rows.begin() + static_cast<ptrdiff_t>(b),
                               rows.begin() + static_cast<ptrdiff_t>(std::min(rows.size(), b + batchRows))},
                              textDates));
  return TestStream::Of(std::move(batches));
}

// A panel of 7 instruments over 40 days, some listed late or suspended, with NaN and null values, rows
// repeated on one date, one instrument's rows out of date order, and one instrument written three ways
// (" S3", "S3", "s3") that all land in one buffer. Rows come grouped by instrument or date by date.
std::vector<Row> Panel(bool dateMajor) {
  const int instruments = 7, days = 40;
  auto row = [&](int i, int d) {
    Row r;
    const char* const names[] = {"S0", "S1", "S2", d % 3 == 0 ? " S3" : (d % 3 == 1 ? "S3" : "s3"), "S4", "S5", "S6"};
    std::string name = names[i];
    r.symbol = name;
    r.seconds = kStart + (i == 5 ? (days - 1 - d) : d) * kDay;
    r.close = d % 7 == 3 ? std::numeric_limits<double>::quiet_NaN() : i * 100.0 + d * 0.25;
    if (d % 5 != 2) r.volume = i * 1000 + d;
    r.text = d % 4 == 1 ? std::optional<std::string>() : std::optional<std::string>(std::to_string(d * 1.5 - i));
    return r;
  };
  auto present = [&](int i, int d) { return !(i == 2 && d < 15) && !(i == 4 && d >= 20 && d < 25) && !(i == 6 && d % 2 == 0); };
  std::vector<Row> rows;
  if (dateMajor) {
    for (int d = 0; d < days; ++d)
      for (int i = 0; i < instruments; ++i) {
        if (!present(i, d)) continue;
        rows.push_back(row(i, d));
        if (i == 1 && d % 6 == 0) rows.push_back(Row{row(i, d).symbol, row(i, d).seconds, -1.0 * d, d, "7"});
      }
  } else {
    for (int i = 0; i < instruments; ++i)
      for (int d = 0; d < days; ++d) {
        if (!present(i, d)) continue;
        rows.push_back(row(i, d));
        if (i == 1 && d % 6 == 0) rows.push_back(Row{row(i, d).symbol, row(i, d).seconds, -1.0 * d, d, "7"});
      }
  }
  return rows;
}

std::string Name(const char* prefix, int i) {
  std::string name(prefix);
  name += std::to_string(i);
  return name;
}

const ImportParallelism kSettings[] = {
    ImportParallelism::Sequential(),
    ImportParallelism::Default(),
    ImportParallelism::Forced(1, 1),          // every row its own task, every batch written on its own
    ImportParallelism::Forced(3, 40),         // a few batches written together
    ImportParallelism::Forced(5, int64_t{1} << 40),  // all batches written at the end
};

ImportedWorkspace Import(const TestStream& t, FactorPanelAlignmentMode mode, const ImportParallelism& p) {
  ArrowArrayStream s{};
  t.Export(&s);
  try {
    return ImportWorkspaceWith(&s, "dt", "symbol", mode, false, p);
  } catch (...) {
    if (s.release != nullptr) s.release(&s);
    throw;
  }
}

template <class T>
bool SameBytes(const Array<T>& a, const Array<T>& b) {
  return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), sizeof(T) * static_cast<size_t>(a.Size())) == 0);
}

void ExpectSameWorkspace(const ImportedWorkspace& a, const ImportedWorkspace& b) {
  ASSERT_EQ(a.SourceFields, b.SourceFields);
  const FactorWorkspace& x = *a.Workspace;
  const FactorWorkspace& y = *b.Workspace;
  ASSERT_EQ(x.Mode(), y.Mode());
  ASSERT_EQ(x.Instruments(), y.Instruments());
  for (size_t i = 0; i < x.Count(); ++i) {
    const FactorData& p = *x.DataAt(i);
    const FactorData& q = *y.DataAt(i);
    EXPECT_EQ(p.Instrument(), q.Instrument());
    EXPECT_TRUE(SameBytes(p.Dates(), q.Dates())) << x.InstrumentAt(i);
    ASSERT_EQ(p.Fields().Size(), q.Fields().Size());
    for (size_t f = 0; f < p.Fields().Size(); ++f) {
      EXPECT_EQ(p.Fields().KeyAt(f), q.Fields().KeyAt(f));
      EXPECT_TRUE(SameBytes(p.Fields().ValueAt(f), q.Fields().ValueAt(f))) << x.InstrumentAt(i) << " " << p.Fields().KeyAt(f);
    }
    // Union alignment shares one date array among all instruments.
    if (x.Mode() == WorkspaceCrossInstrumentMode::Union) {
      EXPECT_TRUE(p.Dates().SameAs(x.DataAt(0)->Dates())) << x.InstrumentAt(i);
    }
  }
}

TEST(ArrowImportParallel, SameWorkspaceWhicheverThreadsWrite) {
  for (bool dateMajor : {false, true}) {
    const std::vector<Row> rows = Panel(dateMajor);
    for (size_t batchRows : {size_t{1}, size_t{17}, size_t{64}, rows.size()}) {
      TestStream t = StreamOf(rows, batchRows, batchRows == 17);
      for (FactorPanelAlignmentMode mode : {FactorPanelAlignmentMode::Jagged, FactorPanelAlignmentMode::Union}) {
        SCOPED_TRACE(::testing::Message() << "dateMajor " << dateMajor << " batch " << batchRows << " union "
                                        << (mode == FactorPanelAlignmentMode::Union));
        ImportedWorkspace expected = Import(t, mode, ImportParallelism::Sequential());
        ASSERT_EQ(expected.Workspace->Count(), 7u);
        for (const ImportParallelism& p : kSettings) ExpectSameWorkspace(Import(t, mode, p), expected);
        // And with the parallel loop confined to the calling thread.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        ExpectSameWorkspace(Import(t, mode, ImportParallelism::Forced(2, 30)), expected);
      }
    }
  }
}

// Buffers that grow over many pages while earlier rows sit in them (batches written one group at a time).
TEST(ArrowImportParallel, LongBuffersGrownGroupByGroup) {
  std::vector<Row> rows;
  for (int d = 0; d < 3000; ++d)
    for (const char* name : {"A", "B"}) rows.push_back(Row{name, kStart + d * kDay, d / 7.0, d, "2"});
  TestStream t = StreamOf(rows, 700);
  for (FactorPanelAlignmentMode mode : {FactorPanelAlignmentMode::Jagged, FactorPanelAlignmentMode::Union}) {
    ImportedWorkspace expected = Import(t, mode, ImportParallelism::Sequential());
    for (int64_t group : {int64_t{1}, int64_t{5000}, int64_t{20000}})
      ExpectSameWorkspace(Import(t, mode, ImportParallelism::Forced(64, group)), expected);
    const DoubleArray& close = expected.Workspace->Get("B")->GetField("close");
    ASSERT_EQ(close.Size(), 3000);
    for (int32_t d = 0; d < close.Size(); ++d) ASSERT_EQ(close[d], d / 7.0);
  }
}

// Rows of one instrument written in many groups are joined in stream order, whether its rows were spread
// over the stream (date by date) or came together (grouped, some in one batch, some across two), and
// whatever memory they were first written to: checked against each instrument's rows taken straight
// from the input, stably sorted by date.
TEST(ArrowImportParallel, RowsJoinedInStreamOrderFromEveryGroup) {
  std::vector<Row> rows;
  for (int d = 0; d < 1500; ++d)
    for (int i = 0; i < 40; ++i) rows.push_back(Row{Name("M", i), kStart + d * kDay, 0.0, d, "1"});
  for (int i = 40; i < 60; ++i)
    for (int d = 0; d < 2000 + 37 * i; ++d)
      rows.push_back(Row{Name("M", i), kStart + d * kDay, 0.0, d, "2"});
  // Late rows, dated before the instrument's others, some on dates it already has.
  for (int d = 0; d < 300; ++d) rows.push_back(Row{"M45", kStart - (d % 200) * kDay, 0.0, std::nullopt, "3"});
  for (size_t r = 0; r < rows.size(); ++r) rows[r].close = static_cast<double>(r) * 0.5;
  ASSERT_GT(rows.size(), size_t{100'000});  // some 800 kB a column: several blocks of memory
  // Each instrument's rows in stream order, stably sorted by date.
  std::map<std::string, std::vector<const Row*>> expected;
  for (const Row& r : rows) expected[*r.symbol].push_back(&r);
  for (auto& [name, list] : expected)
    std::stable_sort(list.begin(), list.end(), [](const Row* a, const Row* b) { return *a->seconds < *b->seconds; });
  std::vector<int64_t> axis;
  for (const Row& r : rows) axis.push_back(*r.seconds);
  std::sort(axis.begin(), axis.end());
  axis.erase(std::unique(axis.begin(), axis.end()), axis.end());
  auto seconds = [](DateTime d) { return (d.Ticks - DateTime::kUnixEpochTicks) / DateTime::kTicksPerSecond; };
  auto volume = [](const Row* r) { return r->volume ? static_cast<double>(*r->volume) : -1.0; };

  TestStream t = StreamOf(rows, 4096);
  std::vector<ImportParallelism> settings(std::begin(kSettings), std::end(kSettings));
  // A batch holds 4096 x 4 cells: groups of exactly one batch, of two, and of three.
  for (int64_t cells : {int64_t{16'384}, int64_t{16'385}, int64_t{40'000}})
    settings.push_back(ImportParallelism::Forced(1000, cells));
  for (FactorPanelAlignmentMode mode : {FactorPanelAlignmentMode::Jagged, FactorPanelAlignmentMode::Union}) {
    for (size_t k = 0; k < settings.size(); ++k) {
      SCOPED_TRACE(::testing::Message() << "setting " << k << " union " << (mode == FactorPanelAlignmentMode::Union));
      ImportedWorkspace w = Import(t, mode, settings[k]);
      ASSERT_EQ(w.Workspace->Count(), expected.size());
      for (const auto& [name, list] : expected) {
        const FactorData& data = *w.Workspace->Get(name);
        const Array<DateTime>& dates = data.Dates();
        const DoubleArray& close = data.GetField("close");
        const DoubleArray& vol = data.GetField("volume");
        if (mode == FactorPanelAlignmentMode::Jagged) {
          ASSERT_EQ(dates.Size(), static_cast<int32_t>(list.size())) << name;
          for (size_t r = 0; r < list.size(); ++r) {
            const auto at = static_cast<int32_t>(r);
            ASSERT_EQ(seconds(dates[at]), *list[r]->seconds) << name << " " << r;
            ASSERT_EQ(close[at], *list[r]->close) << name << " " << r;
            ASSERT_TRUE(vol[at] == volume(list[r]) || (std::isnan(vol[at]) && !list[r]->volume)) << name << " " << r;
          }
          continue;
        }
        ASSERT_EQ(dates.Size(), static_cast<int32_t>(axis.size()));
        // The last row on a date supplies the values; dates without a row are NaN.
        size_t next = 0;
        for (size_t a = 0; a < axis.size(); ++a) {
          const auto at = static_cast<int32_t>(a);
          ASSERT_EQ(seconds(dates[at]), axis[a]);
          const Row* last = nullptr;
          while (next < list.size() && *list[next]->seconds == axis[a]) last = list[next++];
          if (last == nullptr) {
            ASSERT_TRUE(std::isnan(close[at])) << name << " " << a;
          } else {
            ASSERT_EQ(close[at], *last->close) << name << " " << a;
          }
        }
        ASSERT_EQ(next, list.size()) << name;
      }
    }
  }
}

// A row-by-row reading meets the instrument before the date, rows in order, and batch k's rows before
// batch k + 1 is even checked.
TEST(ArrowImportParallel, FirstErrorInStreamOrder) {
  std::vector<Row> good = Panel(true);
  good.resize(60);
  auto with = [&](std::vector<std::pair<size_t, Row>> changes) {
    std::vector<Row> rows = good;
    for (auto& [at, r] : changes) rows[at] = r;
    return rows;
  };
  const Row blank{"  ", kStart, 1.0, 1, "1"};
  const Row nullDate{"S1", std::nullopt, 1.0, 1, "1"};
  const Row farDate{"S1", int64_t{300'000'000'000}, 1.0, 1, "1"};
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::function<void(ArrowArray*)> mutate;
    ErrorKind kind;
    const char* text;  // null where the date arithmetic words it
  };
  const ErrorKind range = ErrorKind::ArgumentOutOfRange, data = ErrorKind::InvalidData;
  const char* blankText = "Column symbol contains empty symbol.";
  int exported = 0;
  const std::vector<Case> cases = {
      {"blank symbol before a far date", with({{25, blank}, {27, farDate}}), {}, data, blankText},
      {"far date before a blank symbol", with({{23, farDate}, {24, blank}}), {}, range, nullptr},
      {"null date before a far date", with({{9, nullDate}, {50, farDate}}), {}, data, "Column dt contains a null date at row 9."},
      {"null date before a far date in one batch", with({{21, nullDate}, {23, farDate}, {35, farDate}}), {}, data,
       "Column dt contains a null date at row 21."},
      {"far date in the last chunk only", with({{59, farDate}}), {}, range, nullptr},
      {"blank symbol in the first row", with({{0, blank}}), {}, data, blankText},
      // Batch 1 (rows 20 to 39) has a bad date; batch 2 is malformed: the date is met first.
      {"read error before a malformed batch", with({{30, farDate}}),
       [&exported](ArrowArray* a) {
         if (++exported == 3) a->n_children = 2;
       },
       range, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    for (size_t k = 0; k < std::size(kSettings); ++k) {
      TestStream t = StreamOf(c.rows, 20);
      exported = 0;
      t.mutate = c.mutate;
      try {
        Import(t, FactorPanelAlignmentMode::Union, kSettings[k]);
        ADD_FAILURE() << "no error";
      } catch (const FactorError& e) {
        EXPECT_EQ(static_cast<int>(e.Kind()), static_cast<int>(c.kind)) << k << " " << e.what();
        if (k == 0) expected = e.what();
        EXPECT_EQ(e.what(), expected) << k;
        if (c.text != nullptr) {
          EXPECT_EQ(e.what(), std::string(c.text)) << k;
        }
      }
      EXPECT_EQ(t.counters->arrayReleases, t.counters->arraysExported);
      EXPECT_EQ(t.counters->streamReleases, 1);
    }
  }
}

// A loaded state large enough for the parallel loops, over instruments on different calendars, is the
// same on every core as on one.
TEST(ArrowImportParallel, LoadedStateWhicheverThreadsBuildIt) {
  std::vector<Row> rows;
  for (int i = 0; i < 50; ++i) {
    std::string name = Name("I", i);
    for (int d = 0; d < 2000; ++d)
      if ((d + i) % (i % 4 + 2) != 0) rows.push_back(Row{name, kStart + d * kDay, d * 1.0, i, "1"});
  }
  ASSERT_GT(rows.size(), size_t{1} << 16);
  TestStream t = StreamOf(rows, 5000);
  for (FactorPanelAlignmentMode mode : {FactorPanelAlignmentMode::Jagged, FactorPanelAlignmentMode::Union}) {
    ImportedWorkspace w = Import(t, mode, ImportParallelism::Default());
    NativeLoadedStatePtr all = ArrowSessionRunner::BuildLoadedState(w, "dt", "symbol");
    NativeLoadedStatePtr one;
    {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
      one = ArrowSessionRunner::BuildLoadedState(w, "dt", "symbol");
    }
    EXPECT_EQ(all->Instruments, one->Instruments);
    EXPECT_EQ(all->RowOffsets, one->RowOffsets);
    EXPECT_EQ(all->RowDates, one->RowDates);
    EXPECT_EQ(all->RowInstruments, one->RowInstruments);
    EXPECT_EQ(all->AnalysisDates, one->AnalysisDates);
    EXPECT_EQ(all->AnalysisDates.size(), 2000u);
    ASSERT_EQ(all->RowDateIndexes.size(), one->RowDateIndexes.size());
    for (size_t i = 0; i < all->RowDateIndexes.size(); ++i) {
      EXPECT_TRUE(SameBytes(all->RowDateIndexes[i], one->RowDateIndexes[i])) << i;
      const Array<DateTime>& dates = all->InstrumentData[i]->Dates();
      for (int32_t k = 0; k < dates.Size(); k += 97)
        EXPECT_EQ(all->AnalysisDates[static_cast<size_t>(all->RowDateIndexes[i][k])], dates[k]);
    }
  }
}

// The caller's batches are released one by one as they are copied: a producer never has two out.
TEST(ArrowImportParallel, HoldsAtMostOneBatchOfTheCaller) {
  for (bool dateMajor : {false, true}) {
    TestStream t = StreamOf(Panel(dateMajor), 5);
    int mostOut = 0;
    const std::shared_ptr<ReleaseCounters> counters = t.counters;
    t.mutate = [&mostOut, counters](ArrowArray*) {
      mostOut = std::max(mostOut, counters->arraysExported - counters->arrayReleases);
    };
    for (const ImportParallelism& p : {ImportParallelism::Default(), ImportParallelism::Sequential()}) {
      mostOut = 0;
      Import(t, FactorPanelAlignmentMode::Jagged, p);
      EXPECT_EQ(mostOut, 1) << "dateMajor " << dateMajor;
    }
  }
}

}  // namespace
}  // namespace vantor
