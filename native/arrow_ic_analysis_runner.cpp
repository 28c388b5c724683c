/*
 * Turns a loaded dataset into IC analysis results and hands them out as Arrow streams. Each Run
 * method takes factor and label series, from loaded columns or from compiled expressions, and
 * BuildCrossSectionData regroups them from one series per instrument to one bucket per date. The
 * options are then validated, FactorAnalytics does the work its output needs, and the result
 * becomes a single record batch that ExportSingleBatch wraps in a stream. The regrouping counts
 * the pairs first and then scatters them to precomputed positions, so parallel blocks need no
 * locks.
 */
#include "native/arrow_ic_analysis_runner.h"

#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "analysis/factor_analytics.h"
#include "core/errors.h"
#include "native/arrow_session_runner.h"
#include "native/native_call_context.h"
#include "native/native_ic_config.h"

namespace vantor {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs fn within the concurrency the options allow; the work it runs gives the same bytes under any.
template <class Fn>
void WithConcurrency(const IcAnalysisOptions& o, Fn&& fn) {
  const int32_t cores = static_cast<int32_t>(tbb::info::default_concurrency());
  // With 16 cores, a limit of 4 gives 4 threads, a limit of 64 is cut to 16, and zero or a
  // negative limit means all 16. Without ParallelByDate it is 1 whatever the limit.
  const int32_t threads = !o.ParallelByDate ? 1 : (o.MaxDegreeOfParallelism > 0 ? std::min(o.MaxDegreeOfParallelism, cores) : cores);
  if (threads == cores) {
    fn(threads);
  } else {
    // A narrower width needs its own arena, which also bounds the parallel loops started inside
    // fn. execute returns only when fn has finished, so capturing by reference is fine.
    tbb::task_arena arena(threads);
    arena.execute([&] { fn(threads); });
  }
}

// Contiguous instrument ranges of about equal row counts, so that blocks in order keep instrument order.
std::vector<size_t> BlockBounds(const NativeLoadedState& s, size_t blocks) {
  const size_t n = s.Instruments.size();
  std::vector<size_t> bounds{0};
  const int64_t total = s.TotalRows;
  int64_t seen = 0;
  for (size_t i = 0; i < n; ++i) {
    seen += s.RowCounts[i];
    const size_t b = bounds.size();
    // Bound b is set at the first instrument where seen / total reaches b / blocks, written as
    // products to stay in integers. Row counts 5, 1, 1, 5 in two blocks: after the second
    // instrument 6 * 2 >= 12 * 1 holds, so the bounds become 0, 2, 4. At most one bound is added
    // per instrument, so no block is empty, but one large instrument can leave fewer blocks than
    // asked for: 1, 1, 10 in three blocks gives just 0, 3.
    if (b < blocks && seen * static_cast<int64_t>(blocks) >= total * static_cast<int64_t>(b)) bounds.push_back(i + 1);
  }
  if (bounds.back() != n) bounds.push_back(n);
  return bounds;
}

std::string DateTimeText(DateTime d) {
  std::string t(19, '\0');
  d.WriteDateTimeText(t.data());
  return t;
}

std::string DayText(DateTime d) {
  std::string t(10, '\0');
  d.WriteDateText(t.data());
  return t;
}

std::string GroupName(const char* prefix, size_t g) { return prefix + std::to_string(g); }

IcRecordBatch Assemble(std::vector<ArrowField> fields, std::vector<ArrowOwnedArray> columns, int64_t length) {
  IcRecordBatch batch;
  batch.Fields = std::move(fields);
  batch.Columns = MakeStructArray(length, std::move(columns));
  return batch;
}

IcCrossSectionData BuildFromLoaded(const NativeLoadedState& state, const NativeAnalyzeIcConfig& config,
                                   const IcAnalysisOptions& options) {
  return ArrowIcAnalysisRunner::BuildCrossSectionDataFromLoadedFields(state, config.FactorColumn, config.LabelColumn,
                                                                      options);
}

}  // namespace

IcCrossSectionData ArrowIcAnalysisRunner::BuildCrossSectionDataFromLoadedFields(const NativeLoadedState& state,
                                                                                std::string_view factorColumn,
                                                                                std::string_view labelColumn,
                                                                                const IcAnalysisOptions& concurrency) {
  std::vector<DoubleArray> factors, labels;
  factors.reserve(state.InstrumentData.size());
  labels.reserve(state.InstrumentData.size());
  for (const FactorDataPtr& data : state.InstrumentData) {
    factors.push_back(data->GetField(factorColumn));
    labels.push_back(data->GetField(labelColumn));
  }
  return BuildCrossSectionData(state, factors, labels, concurrency);
}

IcCrossSectionData ArrowIcAnalysisRunner::BuildCrossSectionData(const NativeLoadedState& s,
                                                                const std::vector<DoubleArray>& factorSeries,
                                                                const std::vector<DoubleArray>& labelSeries,
                                                                const IcAnalysisOptions& concurrency) {
  const size_t n = s.Instruments.size();
  if (factorSeries.size() != n || labelSeries.size() != n)
    throw InvalidOperationError("Factor/label instrument series count mismatch.");
  // Checked in instrument order before any parallel pass, so the first faulty instrument is the one named.
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = s.RowCounts[i];
    if (s.RowDateIndexes[i].Size() != r || factorSeries[i].Size() != r || labelSeries[i].Size() != r)
      throw InvalidOperationError("Instrument " + s.Instruments[i] + " series length mismatch.");
  }
  const size_t nd = s.AnalysisDates.size();
  IcCrossSectionData data;
  // Returning here also keeps the division by nd below from dividing by zero.
  if (nd == 0 || n == 0) {
    data.Dates = Array<DateTime>::FromVector({});
    return data;
  }

  WithConcurrency(concurrency, [&](int32_t threads) {
    // counts[b * nd + d]: pairs of block b at date d; later the block's first position in that date's bucket.
    constexpr size_t kMaxCountCells = size_t{1} << 24;
    // Four blocks per thread let the scheduler even out blocks that take longer; a single thread
    // gains nothing from splitting and takes one.
    size_t blocks = std::min<size_t>(n, threads > 1 ? 4 * static_cast<size_t>(threads) : 1);
    // The count table has blocks * nd cells, so the block count is cut to keep it within 2^24
    // cells, or 64 MiB of int32. With 5000 dates that allows 3355 blocks. If nd alone exceeds the
    // limit the quotient is 0, and the outer max brings back one block.
    blocks = std::max<size_t>(1, std::min(blocks, kMaxCountCells / nd));
    const std::vector<size_t> bounds = BlockBounds(s, blocks);
    // BlockBounds may have made fewer blocks than requested, and the table and both passes must
    // use the real number.
    blocks = bounds.size() - 1;
    std::vector<int32_t> counts(blocks * nd, 0);
    // Both the counting and the scatter pass must use this same test: a pair scattered but not
    // counted would run past the block's range in its bucket.
    auto isPair = [&](size_t i, int32_t k) {
      return std::isfinite(labelSeries[i].Data()[k]) && std::isfinite(factorSeries[i].Data()[k]);
    };
    // Whether each block's rows run in date order instrument by instrument: the load sorts them, but the
    // tiled scatter below relies on it, so it is checked rather than assumed.
    std::vector<char> dateOrdered(blocks, 1);
    // Each block writes only its own row of counts and its own flag, so no synchronisation is
    // needed. The flags are char because the packed bits of a vector<bool> would share bytes
    // between blocks.
    tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
      int32_t* c = counts.data() + b * nd;
      for (size_t i = bounds[b]; i < bounds[b + 1]; ++i) {
        const int32_t* map = s.RowDateIndexes[i].Data();
        for (int32_t k = 0; k < s.RowCounts[i]; ++k) {
          // Rows without a finite pair are checked too, because the tiled loop steps over them by
          // date like the others.
          if (k > 0 && map[k] < map[k - 1]) dateOrdered[b] = 0;
          if (isPair(i, k)) ++c[map[k]];
        }
      }
    });

    // Per date: the blocks' first positions, and a bucket slot when the date has any pair.
    std::vector<int32_t> sizes;
    std::vector<DateTime> dates;
    std::vector<int32_t> slot(nd, -1);
    for (size_t d = 0; d < nd; ++d) {
      int64_t total = 0;
      for (size_t b = 0; b < blocks; ++b) {
        int32_t& c = counts[b * nd + d];
        const int32_t blockCount = c;
        // Replaces each count with the sum of the counts before it, an exclusive prefix sum over
        // the blocks. Counts 3, 0, 2 for one date become 0, 3, 3 with a total of 5: block 0 fills
        // positions 0 to 2 and block 2 fills 3 and 4. Since blocks are in instrument order, so is
        // the bucket.
        c = static_cast<int32_t>(total);
        total += blockCount;
      }
      // Dates without a pair keep slot -1 and get no bucket, so dates and buckets stay aligned by
      // index. Totals 5, 0, 2 give slots 0, -1, 1.
      if (total > 0) {
        slot[d] = static_cast<int32_t>(sizes.size());
        sizes.push_back(static_cast<int32_t>(total));
        dates.push_back(s.AnalysisDates[d]);
      }
    }
    data.Buckets.resize(sizes.size());
    std::vector<double*> factorOut(nd, nullptr), labelOut(nd, nullptr);
    std::vector<int32_t*> instrumentOut(nd, nullptr);
    // The sizes are exact, so no vector grows during the scatter. The outer vector is already at
    // full length, and each task touches only its own bucket.
    tbb::parallel_for(size_t{0}, sizes.size(), [&](size_t j) {
      IcDateBucket& bucket = data.Buckets[j];
      const size_t size = static_cast<size_t>(sizes[j]);
      bucket.Factor.resize(size);
      bucket.Label.resize(size);
      bucket.InstrumentIndex.resize(size);
    });
    // The raw pointers are taken only after all resizing, which could move the storage. Dates
    // without a bucket keep null pointers; no pair maps to them, so put never uses those.
    for (size_t d = 0; d < nd; ++d) {
      if (slot[d] < 0) continue;
      IcDateBucket& bucket = data.Buckets[static_cast<size_t>(slot[d])];
      factorOut[d] = bucket.Factor.data();
      labelOut[d] = bucket.Label.data();
      instrumentOut[d] = bucket.InstrumentIndex.data();
    }

    // Scatter, each block to its own positions. Rows in date order go through the dates a tile at a
    // time, so that the block's writes into one bucket stay together; within a tile instruments are still
    // taken in order, so every bucket keeps instrument-then-row order.
    constexpr int32_t kTileDates = 512;
    tbb::parallel_for(size_t{0}, blocks, [&](size_t b) {
      int32_t* next = counts.data() + b * nd;
      auto put = [&](size_t i, int32_t k, int32_t d) {
        // The block's row of counts now serves as its write cursors. The ranges of different
        // blocks within a bucket do not overlap, so a plain increment is enough.
        const size_t pos = static_cast<size_t>(next[d]++);
        factorOut[static_cast<size_t>(d)][pos] = factorSeries[i].Data()[k];
        labelOut[static_cast<size_t>(d)][pos] = labelSeries[i].Data()[k];
        instrumentOut[static_cast<size_t>(d)][pos] = static_cast<int32_t>(i);
      };
      // Tiling would break the order here. If one instrument has a row at date 600 followed by one
      // at date 100, the first tile stops at 600 and the row at 100 waits for the second tile,
      // after later instruments have already written theirs for date 100. Going instrument by
      // instrument keeps the order whatever the dates.
      if (!dateOrdered[b]) {
        for (size_t i = bounds[b]; i < bounds[b + 1]; ++i)
          for (int32_t k = 0; k < s.RowCounts[i]; ++k)
            if (isPair(i, k)) put(i, k, s.RowDateIndexes[i].Data()[k]);
        return;
      }
      // Remembers where each instrument stopped, so the next tile resumes there and every row is
      // visited once.
      std::vector<int32_t> row(bounds[b + 1] - bounds[b], 0);
      // Tiles end at 512, 1024 and so on; rows at dates 0, 511 and 512 are taken as two in the
      // first pass and one in the second. The loop ends when no instrument has rows left, and the
      // 64-bit end cannot wrap when compared with 32-bit date indexes.
      for (int64_t tileEnd = kTileDates;; tileEnd += kTileDates) {
        bool left = false;
        for (size_t i = bounds[b]; i < bounds[b + 1]; ++i) {
          int32_t& k = row[i - bounds[b]];
          const int32_t* map = s.RowDateIndexes[i].Data();
          const int32_t r = s.RowCounts[i];
          for (; k < r && map[k] < tileEnd; ++k)
            if (isPair(i, k)) put(i, k, map[k]);
          left = left || k < r;
        }
        if (!left) break;
      }
    });
    data.Dates = Array<DateTime>::FromVector(std::move(dates));
  });
  return data;
}

ArrowOwnedArray ArrowIcAnalysisRunner::BuildStringArray(const std::vector<std::string>& texts) {
  int64_t bytes = 0;
  for (const std::string& t : texts) bytes += static_cast<int64_t>(t.size());
  ArrowUtf8Builder builder;
  builder.Reserve(static_cast<int64_t>(texts.size()), bytes);
  for (const std::string& t : texts) builder.Append(t);
  return builder.Finish();
}

ArrowOwnedArray ArrowIcAnalysisRunner::BuildDoubleArray(const DoubleArray& values) {
  return WrapFloat64Array(values.Owner(), values.Data(), values.Size());
}

ArrowOwnedArray ArrowIcAnalysisRunner::BuildDoubleArray(const std::vector<double>& values) {
  ArrowFloat64Builder builder;
  builder.AppendValues(values.data(), static_cast<int64_t>(values.size()));
  return builder.Finish();
}

ArrowOwnedArray ArrowIcAnalysisRunner::BuildInt32Array(const std::vector<int32_t>& values) {
  ArrowInt32Builder builder;
  builder.Reserve(static_cast<int64_t>(values.size()));
  for (int32_t v : values) builder.Append(v);
  return builder.Finish();
}

IcRecordBatch ArrowIcAnalysisRunner::BuildAtomicBatch(const IcAtomicMetrics& atomic, std::string_view dateColumnName) {
  // The IC series sets the row count and the dates; every other series is lined up with it by
  // position.
  const MetricSeries& ic = atomic.Ic.Ic;
  const int64_t rows = ic.Values.Size();
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(rows));
  for (int32_t i = 0; i < ic.Values.Size(); ++i) texts.push_back(DateTimeText(ic.Dates[i]));

  // Formats are Arrow's: "u" is UTF-8 text and "g" is float64. Fields and columns are matched by
  // position only, so each push to one needs its counterpart in the other, in the same order.
  std::vector<ArrowField> fields{{std::string(dateColumnName), "u", false},
                                 {"ic", "g", true},
                                 {"rank_ic", "g", true},
                                 {"cross_section_count", "g", true},
                                 {"benchmark", "g", true}};
  std::vector<ArrowOwnedArray> columns;
  columns.push_back(BuildStringArray(texts));
  columns.push_back(BuildDoubleArray(ic.Values));
  columns.push_back(BuildDoubleArray(atomic.Ic.RankIc.Values));
  columns.push_back(BuildDoubleArray(atomic.CrossSectionCount.Values));
  columns.push_back(BuildDoubleArray(atomic.Portfolio.Benchmark.Values));
  const std::vector<MetricSeries>& groups = atomic.Quantiles.QuantileReturns;
  for (size_t g = 0; g < groups.size(); ++g) {
    fields.push_back({GroupName("qret_g", g), "g", true});
    columns.push_back(BuildDoubleArray(groups[g].Values));
  }
  fields.push_back({"q_long_short", "g", true});
  columns.push_back(BuildDoubleArray(atomic.Quantiles.LongShort.Values));
  // Each double column takes its length from its own series, so a shorter or longer one is caught
  // here, before a single length is given to the whole struct. Column 0 is skipped because it was
  // built with one text per row.
  for (size_t c = 1; c < columns.size(); ++c)
    if (columns[c]->length != rows) throw InvalidOperationError("Per-date series of unequal length.");
  return Assemble(std::move(fields), std::move(columns), rows);
}

// BuildSummaryBatch walks this table in order, so the order of entries is the order of columns:
// moving one shifts columns for a consumer that reads by position. The member pointers let one
// loop fill all of them.
constexpr ArrowIcAnalysisRunner::SummaryNumberColumn kSummaryNumbers[] = {
    {"ic_mean", &IcSegmentSummaryRow::IcMean},
    {"rank_ic_mean", &IcSegmentSummaryRow::RankIcMean},
    {"ic_ir", &IcSegmentSummaryRow::IcIr},
    {"rank_ic_ir", &IcSegmentSummaryRow::RankIcIr},
    {"factor_annual_return", &IcSegmentSummaryRow::FactorAnnualReturn},
    {"factor_sharpe", &IcSegmentSummaryRow::FactorSharpe},
    {"factor_annual_volatility", &IcSegmentSummaryRow::FactorAnnualVolatility},
    {"factor_downside_volatility", &IcSegmentSummaryRow::FactorDownsideVolatility},
    {"factor_max_drawdown", &IcSegmentSummaryRow::FactorMaxDrawdown},
    {"long_max_drawdown", &IcSegmentSummaryRow::LongMaxDrawdown},
    {"long_short_max_drawdown", &IcSegmentSummaryRow::LongShortMaxDrawdown},
    {"factor_rank_autocorr", &IcSegmentSummaryRow::FactorRankAutocorr},
    {"monotonicity_5", &IcSegmentSummaryRow::Monotonicity5},
    {"monotonicity_8", &IcSegmentSummaryRow::Monotonicity8},
    {"monotonicity_10", &IcSegmentSummaryRow::Monotonicity10},
    {"long_annual_return", &IcSegmentSummaryRow::LongAnnualReturn},
    {"long_sharpe", &IcSegmentSummaryRow::LongSharpe},
    {"benchmark_aggregate_return", &IcSegmentSummaryRow::BenchmarkAggregateReturn},
    {"factor_aggregate_return", &IcSegmentSummaryRow::FactorAggregateReturn},
    {"long_short_aggregate_return", &IcSegmentSummaryRow::LongShortAggregateReturn},
    {"excess_aggregate_return", &IcSegmentSummaryRow::ExcessAggregateReturn},
};

std::span<const ArrowIcAnalysisRunner::SummaryNumberColumn> ArrowIcAnalysisRunner::SummaryNumberColumns() {
  return kSummaryNumbers;
}

IcRecordBatch ArrowIcAnalysisRunner::BuildSummaryBatch(const IcSegmentSummary& summary, int32_t quantileGroups) {
  const std::vector<IcSegmentSummaryRow>& rows = summary.Rows;
  const size_t n = rows.size();
  // The first row decides how many group columns there are. With no rows the configured group
  // count stands in, a negative one counting as 0, so an empty summary still has its group
  // columns.
  const size_t K = n > 0 ? rows[0].QuantileAggregateReturns.size() : static_cast<size_t>(std::max(quantileGroups, 0));

  std::vector<std::string> names, starts, ends;
  std::vector<int32_t> observations;
  names.reserve(n), starts.reserve(n), ends.reserve(n), observations.reserve(n);
  for (const IcSegmentSummaryRow& r : rows) {
    names.push_back(r.Name);
    starts.push_back(DayText(r.StartDate));
    ends.push_back(DayText(r.EndDate));
    observations.push_back(r.ObservationCount);
  }

  std::vector<ArrowField> fields{{"segment", "u", false}, {"start_date", "u", false}, {"end_date", "u", false},
                                 {"observation_count", "i", true}};
  std::vector<ArrowOwnedArray> columns;
  columns.push_back(BuildStringArray(names));
  columns.push_back(BuildStringArray(starts));
  columns.push_back(BuildStringArray(ends));
  columns.push_back(BuildInt32Array(observations));
  // One scratch column, refilled for each number, so an array built from it must not keep pointing
  // into it. Being a plain vector, it goes to the overload that uses a builder, not to the one
  // that wraps a shared buffer.
  std::vector<double> values(n);
  for (const SummaryNumberColumn& number : SummaryNumberColumns()) {
    for (size_t i = 0; i < n; ++i) values[i] = rows[i].*number.Member;
    fields.push_back({number.Name, "g", true});
    columns.push_back(BuildDoubleArray(values));
  }
  for (size_t g = 0; g < K; ++g) {
    for (size_t i = 0; i < n; ++i) {
      const std::vector<double>& q = rows[i].QuantileAggregateReturns;
      // Rows may hold a different number of groups than the first. With K = 5 and a row of 3,
      // groups 3 and 4 become NaN; values beyond K are left out.
      values[i] = g < q.size() ? q[g] : kNaN;
    }
    fields.push_back({GroupName("qaggret_g", g), "g", true});
    columns.push_back(BuildDoubleArray(values));
  }
  return Assemble(std::move(fields), std::move(columns), static_cast<int64_t>(n));
}

bool ArrowIcAnalysisRunner::SingleBatchArrowArrayStream::Next(ArrowOwnedArray& out) {
  if (delivered_) return false;
  delivered_ = true;
  // Only the columns are moved out. The fields stay, so the schema can still be read after the
  // batch has been delivered.
  out = std::move(batch_.Columns);
  return true;
}

ArrowArrayStream* ArrowIcAnalysisRunner::ExportSingleBatch(IcRecordBatch batch) {
  // Built before the raw allocation, so if this throws there is no stream memory to free.
  auto source = std::make_unique<SingleBatchArrowArrayStream>(std::move(batch));
  auto* stream = static_cast<ArrowArrayStream*>(std::calloc(1, sizeof(ArrowArrayStream)));
  if (stream == nullptr) throw std::bad_alloc();
  try {
    ExportArrowStream(std::move(source), stream);
  } catch (...) {
    // Only the structure itself is freed here; the source is still held by a unique_ptr, which
    // destroys it.
    std::free(stream);
    throw;
  }
  return stream;
}

ArrowArrayStream* ArrowIcAnalysisRunner::RunAtomic(const NativeLoadedState& state, const NativeAnalyzeIcConfig& config) {
  const IcAnalysisOptions options = config.ToAnalysisOptions();
  // The data is gathered before the options are validated, so a missing column or a length
  // mismatch is reported ahead of an invalid option.
  IcCrossSectionData data = BuildFromLoaded(state, config, options);
  FactorAnalytics::ValidateOptions(options);
  IcAnalysisResult result = FactorAnalytics::AnalyzeIcCollectedData(data, options, kAtomicWork);
  return ExportSingleBatch(BuildAtomicBatch(FactorAnalytics::ToAtomic(result), state.DateColumn));
}

ArrowArrayStream* ArrowIcAnalysisRunner::RunSummary(const NativeLoadedState& state, const NativeAnalyzeIcConfig& config) {
  const IcAnalysisOptions options = config.ToAnalysisOptions();
  IcCrossSectionData data = BuildFromLoaded(state, config, options);
  FactorAnalytics::ValidateOptions(options);
  IcAnalysisResult result = FactorAnalytics::AnalyzeIcCollectedData(data, options, kSummaryWork);
  // QuantileGroups only matters when the summary has no rows; otherwise the group columns follow
  // the rows.
  return ExportSingleBatch(BuildSummaryBatch(result.SegmentSummary, config.QuantileGroups));
}

ArrowArrayStream* ArrowIcAnalysisRunner::RunComputedSummary(const NativeLoadedState& state, NativeCallContext& context,
                                                            const NativeComputeIcSummaryConfig& config) {
  const IcAnalysisOptions options = config.ToAnalysisOptions();
  // The factor is compiled and evaluated before the label is even compiled, so when both are
  // faulty the factor's error is the one raised.
  std::vector<DoubleArray> factors =
      ArrowSessionRunner::EvaluateExpressionSeriesByInstrument(state, *context.GetOrCompile(config.Factor));
  std::vector<DoubleArray> labels =
      ArrowSessionRunner::EvaluateExpressionSeriesByInstrument(state, *context.GetOrCompile(config.Label));
  IcCrossSectionData data = BuildCrossSectionData(state, factors, labels, options);
  // The buckets hold their own copies of the values, so the series can be dropped before the
  // analysis to lower peak memory.
  factors.clear();
  labels.clear();
  FactorAnalytics::ValidateOptions(options);
  IcAnalysisResult result = FactorAnalytics::AnalyzeIcCollectedData(data, options, kSummaryWork);
  return ExportSingleBatch(BuildSummaryBatch(result.SegmentSummary, config.QuantileGroups));
}

}  // namespace vantor
