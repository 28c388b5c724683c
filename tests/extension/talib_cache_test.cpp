// The shared multi-output runs: which call sequences run TA-Lib and which are served from the cache,
// how entries are counted down and dropped, and that the cache never keeps a dead input alive.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/factor_engine.h"
#include "core/scratch_pool.h"
#include "extension/factor_extension_registry.h"
#include "extension/talib_operators.h"
#include "talib_csv.h"
#include "xsection_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;
using M = TalibOperatorMath;

// A stand-in for a three-output function: output k holds (k + 1) x input from row 1 on.
struct Counting {
  std::atomic<int> runs{0};
  RetCode code = RetCode::Success;
  TalibTripleEval Triple(const DoubleArray& in) {
    return [this, in](TalibInputRange r, double* a, double* b, double* c, TalibOutputRange& o) {
      ++runs;
      if (code != RetCode::Success) return code;
      for (int32_t i = r.Start + 1; i <= r.End; ++i) {
        a[i - 1] = in[i];
        b[i - 1] = 2 * in[i];
        c[i - 1] = 3 * in[i];
      }
      o = {1, r.End - r.Start};
      return RetCode::Success;
    };
  }
  TalibDoubleEval Double(const DoubleArray& in) {
    return [this, in](TalibInputRange r, double* a, double* b, TalibOutputRange& o) {
      ++runs;
      if (code != RetCode::Success) return code;
      for (int32_t i = r.Start; i <= r.End; ++i) {
        a[i] = in[i];
        b[i] = -in[i];
      }
      o = {0, r.End - r.Start + 1};
      return RetCode::Success;
    };
  }
};

DoubleArray Triple(Counting& c, const std::string& key, const DoubleArray& in, int32_t index) {
  const DoubleArray inputs[] = {in};
  return M::RunTripleShared(key, "TSTest", in.Size(), index, inputs, c.Triple(in));
}

DoubleArray Double(Counting& c, const std::string& key, std::vector<DoubleArray> inputs, int32_t index) {
  return M::RunDoubleShared(key, "TSTest", inputs[0].Size(), index, inputs, c.Double(inputs[0]));
}

// The cache is process-wide and entries whose inputs died are purged by the next store: a store over a
// live array first makes the sizes that follow exact. The view alternates in length so it always misses.
size_t SettledTripleSize() {
  static const DoubleArray keep = Doubles({1, 2});
  static int32_t length = 1;
  length = 3 - length;
  Counting c;
  Triple(c, "T|settle", DoubleArray::Wrap(keep.Owner(), keep.Data(), length), 0);
  return M::TripleOutputCacheSize();
}
size_t SettledDoubleSize() {
  static const DoubleArray keep = Doubles({1, 2});
  static int32_t length = 1;
  length = 3 - length;
  Counting c;
  Double(c, "D|settle", {DoubleArray::Wrap(keep.Owner(), keep.Data(), length)}, 0);
  return M::DoubleOutputCacheSize();
}

TEST(TalibCache, SiblingsOverTheSameArraysShareOneRun) {
  Counting c;
  const DoubleArray x = Doubles({1, 2, 3, 4});
  const size_t before = SettledTripleSize();
  ExpectSameDoubles(ToVector(Triple(c, "T|siblings", x, 0)), {kNaN, 2, 3, 4});
  EXPECT_EQ(M::TripleOutputCacheSize(), before + 1);
  ExpectSameDoubles(ToVector(Triple(c, "T|siblings", x, 2)), {kNaN, 6, 9, 12});
  ExpectSameDoubles(ToVector(Triple(c, "T|siblings", x, 1)), {kNaN, 4, 6, 8});
  EXPECT_EQ(c.runs, 1);
  // Two further reads used the entry up: it is gone, and the next read runs again.
  EXPECT_EQ(M::TripleOutputCacheSize(), before);
  Triple(c, "T|siblings", x, 1);
  EXPECT_EQ(c.runs, 2);

  // Two outputs: one further read.
  Counting d;
  const size_t doubles = SettledDoubleSize();
  ExpectSameDoubles(ToVector(Double(d, "D|siblings", {x}, 1)), {-1, -2, -3, -4});
  ExpectSameDoubles(ToVector(Double(d, "D|siblings", {x}, 0)), {1, 2, 3, 4});
  EXPECT_EQ(d.runs, 1);
  EXPECT_EQ(M::DoubleOutputCacheSize(), doubles);
  // Repeated reads of one output: the second is served, the third runs again.
  Double(d, "D|siblings", {x}, 1);
  Double(d, "D|siblings", {x}, 1);
  Double(d, "D|siblings", {x}, 1);
  EXPECT_EQ(d.runs, 3);
  // Any index but 0 reads the second output, from the cache and from a run.
  ExpectSameDoubles(ToVector(Double(d, "D|siblings", {x}, 7)), {-1, -2, -3, -4});
  ExpectSameDoubles(ToVector(Double(d, "D|siblings", {x}, -3)), {-1, -2, -3, -4});
  EXPECT_EQ(d.runs, 4);
}

TEST(TalibCache, EveryCallerGetsItsOwnCopy) {
  Counting c;
  const DoubleArray x = Doubles({1, 2, 3});
  const DoubleArray a = Double(c, "D|copies", {x}, 0);
  const DoubleArray b = Double(c, "D|copies", {x}, 0);
  EXPECT_EQ(c.runs, 1);
  EXPECT_NE(a.Data(), b.Data());
  EXPECT_NE(a.Data(), x.Data());
  ExpectSameDoubles(ToVector(a), ToVector(b));
}

TEST(TalibCache, OtherArraysOtherLengthsAndAbsentInputsMiss) {
  Counting c;
  const DoubleArray x = Doubles({1, 2, 3, 4}), y = Doubles({1, 2, 3, 4});
  Double(c, "D|identity", {x}, 0);
  Double(c, "D|identity", {y}, 1);  // equal values, another buffer
  EXPECT_EQ(c.runs, 2);
  Double(c, "D|identity", {x}, 1);  // y's run replaced x's entry
  EXPECT_EQ(c.runs, 3);
  // A shorter view of the same buffer is another input.
  const DoubleArray head = DoubleArray::Wrap(x.Owner(), x.Data(), 3);
  Double(c, "D|identity", {head}, 1);
  EXPECT_EQ(c.runs, 4);
  // A second input where the entry had none, and the other way round.
  Double(c, "D|identity2", {x}, 0);
  Double(c, "D|identity2", {x, y}, 1);
  Double(c, "D|identity2", {x}, 1);
  EXPECT_EQ(c.runs, 7);
  // Keys compare ordinally.
  Double(c, "D|case", {x}, 0);
  Double(c, "d|case", {x}, 1);
  EXPECT_EQ(c.runs, 9);
}

TEST(TalibCache, ZeroRowsTouchNothing) {
  Counting c;
  const DoubleArray empty = Doubles({});
  const size_t before = M::TripleOutputCacheSize();
  const DoubleArray a = Triple(c, "T|zero", empty, 0), b = Triple(c, "T|zero", empty, 7);
  EXPECT_EQ(c.runs, 0);
  EXPECT_EQ(a.Size(), 0);
  EXPECT_TRUE(a.SameAs(b));  // one shared empty array
  EXPECT_EQ(M::TripleOutputCacheSize(), before);
  EXPECT_EQ(M::RunSingle("TSTest", 0, [&](TalibInputRange, double*, TalibOutputRange&) {
              ++c.runs;
              return RetCode::Success;
            }).Size(),
            0);
  EXPECT_EQ(c.runs, 0);
}

TEST(TalibCache, AFailingRunLeavesNoEntryAndReturnsItsScratch) {
  Counting c;
  c.code = RetCode::BadParam;
  const DoubleArray x = Doubles({1, 2, 3});
  const size_t before = M::TripleOutputCacheSize();
  const size_t outstanding = ScratchPool<double>::Shared().Outstanding();
  ExpectError([&] { Triple(c, "T|fail", x, 0); }, ErrorKind::InvalidOperation, "TALib TSTest failed with code BadParam.");
  EXPECT_EQ(M::TripleOutputCacheSize(), before);
  EXPECT_EQ(ScratchPool<double>::Shared().Outstanding(), outstanding);
  c.code = RetCode::OutOfRangeParam;
  ExpectError([&] { Triple(c, "T|fail", x, 1); }, ErrorKind::InvalidOperation,
              "TALib TSTest failed with code OutOfRangeParam.");
  EXPECT_EQ(c.runs, 2);
  ExpectError([&] { M::RunSingle("TSOne", 3, [](TalibInputRange, double*, TalibOutputRange&) {
                  return RetCode::BadParam;
                }); },
              ErrorKind::InvalidOperation, "TALib TSOne failed with code BadParam.");
  EXPECT_EQ(ScratchPool<double>::Shared().Outstanding(), outstanding);
}

TEST(TalibCache, DroppedInputsAreNeitherKeptAliveNorServed) {
  Counting c;
  const size_t before = SettledDoubleSize();
  std::weak_ptr<const void> watch;
  {
    const DoubleArray x = Doubles({1, 2, 3});
    watch = x.Owner();
    Double(c, "D|dropped", {x}, 0);
    EXPECT_EQ(M::DoubleOutputCacheSize(), before + 1);
  }
  // The entry does not own its inputs.
  EXPECT_TRUE(watch.expired());
  // A new array, perhaps at the freed address, misses; the stale entry is erased.
  const DoubleArray y = Doubles({1, 2, 3});
  Double(c, "D|dropped", {y}, 0);
  EXPECT_EQ(c.runs, 2);
  EXPECT_EQ(M::DoubleOutputCacheSize(), before + 1);
  // Any store purges the entries whose inputs are gone, whatever their key.
  {
    const DoubleArray z = Doubles({4, 5, 6});
    Double(c, "D|dropped-other", {z}, 0);
    EXPECT_EQ(M::DoubleOutputCacheSize(), before + 2);
  }
  Double(c, "D|dropped-third", {y}, 0);
  EXPECT_EQ(M::DoubleOutputCacheSize(), before + 2);  // "D|dropped-other" went, "D|dropped-third" came
}

TEST(TalibCache, OutputIndexOutsideThreeOutputs) {
  Counting c;
  const DoubleArray x = Doubles({1, 2, 3});
  const std::string message = "Output index must be 0..2. (Parameter 'outputIndex')";
  // On a miss the run is stored first, then the index fails.
  ExpectError([&] { Triple(c, "T|index", x, 3); }, ErrorKind::ArgumentOutOfRange, message);
  EXPECT_EQ(c.runs, 1);
  // On a hit it fails before counting down: both siblings are still served.
  ExpectError([&] { Triple(c, "T|index", x, -1); }, ErrorKind::ArgumentOutOfRange, message);
  Triple(c, "T|index", x, 0);
  Triple(c, "T|index", x, 1);
  EXPECT_EQ(c.runs, 1);
  Triple(c, "T|index", x, 2);
  EXPECT_EQ(c.runs, 2);
}

TEST(TalibCache, PackedOutputPlacement) {
  const double packed[] = {7, 8, 9};
  auto place = [&](int32_t length, TalibOutputRange r, size_t packedCount) {
    std::vector<double> d(static_cast<size_t>(length), kNaN);
    M::PlacePackedOutput(length, {packed, packedCount}, r, d);
    return d;
  };
  ExpectSameDoubles(place(5, {2, 3}, 3), {kNaN, kNaN, 7, 8, 9});
  ExpectSameDoubles(place(4, {2, 3}, 3), {kNaN, kNaN, 7, 8});  // cut at the end
  ExpectSameDoubles(place(5, {1, 3}, 2), {kNaN, 7, 8, kNaN, kNaN});  // fewer packed values
  ExpectSameDoubles(place(5, {0, 1}, 3), {7, kNaN, kNaN, kNaN, kNaN});
  for (TalibOutputRange r : {TalibOutputRange{-1, 3}, TalibOutputRange{5, 1}, TalibOutputRange{0, 0},
                             TalibOutputRange{0, -2}})
    for (double v : place(5, r, 3)) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(M::CreateInputRange(4).End, 3);
  ExpectError([] { M::CreateInputRange(0); }, ErrorKind::ArgumentOutOfRange,
              "Specified argument was out of the range of valid values. (Parameter 'length')");
}

// Threads over the same key with their own arrays replace each other's entries: results stay theirs.
TEST(TalibCache, ConcurrentCallersNeverSeeAnotherRun) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      Counting c;
      const DoubleArray x = Doubles({double(t), double(t) + 1, double(t) + 2});
      for (int k = 0; k < 300; ++k) {
        const int32_t index = k % 3;
        const DoubleArray r = Triple(c, "T|race", x, index);
        if (r[1] != (index + 1) * (t + 1.0) || r[2] != (index + 1) * (t + 2.0)) ++wrong;
        const DoubleArray d = Double(c, "D|race", {x}, k % 2);
        if (d[0] != (k % 2 == 0 ? t : -t)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

// ---- The sequences of the engine's operators ----

struct Engine {
  FactorOperatorRegistryPtr registry = std::make_shared<FactorOperatorRegistry>();
  std::unique_ptr<FactorEngine> engine;
  Engine() {
    FactorExtensionRegistry::RegisterDefaults(registry);
    engine = std::make_unique<FactorEngine>(registry);
  }
  std::vector<double> Eval(const std::string& text, const FactorDataPtr& data) {
    FactorValue v = engine->Compile(text)->Evaluate(data);
    return std::vector<double>(v.Doubles.begin(), v.Doubles.end());
  }
};

FactorDataPtr Bars(size_t rows, double shift = 0) {
  const CsvTable& t = TalibInputs("base");
  FieldList fields;
  for (const char* f : {"open", "high", "low", "close", "volume"}) {
    std::vector<double> v = t.Doubles(f, rows);
    for (double& x : v) x += shift;
    fields.emplace_back(f, Doubles(std::move(v)));
  }
  return std::make_shared<const FactorData>(fields, std::nullopt, Array<DateTime>());
}

TEST(TalibCache, EngineSiblingsAndStrangers) {
  Engine e;
  FactorDataPtr a = Bars(60), b = Bars(60, 1);
  const size_t triples = SettledTripleSize(), doubles = SettledDoubleSize();
  // The three MACD operators over one loaded column: one run, the entry gone after the third.
  e.Eval("TSMacd($close)", a);
  EXPECT_EQ(M::TripleOutputCacheSize(), triples + 1);
  e.Eval("TSMacdSig($close)", a);
  e.Eval("TSMacdHist($close)", a);
  EXPECT_EQ(M::TripleOutputCacheSize(), triples);
  // Alone, the entry stays; another key is another entry (BBANDS 5 vs 5 with 2.5).
  e.Eval("TSBbUp($close, 5)", a);
  e.Eval("TSBbUp($close, 5, 2.5)", a);
  EXPECT_EQ(M::TripleOutputCacheSize(), triples + 2);
  // STOCH over one different input array does not reuse the run: its entry stays.
  e.Eval("TSStochK($high, $low, $close)", a);
  e.Eval("TSStochD($high, $low, $open)", a);
  EXPECT_EQ(M::DoubleOutputCacheSize(), doubles + 1);
  e.Eval("TSStochK($high, $low, $open)", a);  // its sibling over the same arrays takes it
  // The same operator over two instruments: each misses.
  e.Eval("TSAroonUp($high, $low)", a);
  e.Eval("TSAroonDown($high, $low)", b);
  EXPECT_EQ(M::DoubleOutputCacheSize(), doubles + 1);
  e.Eval("TSAroonUp($high, $low)", b);
  EXPECT_EQ(M::DoubleOutputCacheSize(), doubles);
  // Fewer rows than the lookback: all NaN, cached like any other result.
  FactorDataPtr shortBars = Bars(10);
  for (double v : e.Eval("TSMacd($close)", shortBars)) EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(M::TripleOutputCacheSize(), triples + 3);
  e.Eval("TSMacdSig($close)", shortBars);
  e.Eval("TSMacdHist($close)", shortBars);
  EXPECT_EQ(M::TripleOutputCacheSize(), triples + 2);
}

}  // namespace
}  // namespace vantor

namespace vantor {
namespace {

// Instruments evaluated on many threads at once race for the same keys: every result is its own.
TEST(TalibCache, ConcurrentInstrumentsThroughTheEngine) {
  Engine e;
  const std::vector<std::string> texts = {"TSMacd($close) - TSMacdSig($close) * TSMacdHist($close)",
                                          "TSAroonUp($high, $low) + TSAroonDown($high, $low) * 2",
                                          "TSBbUp($close) - TSBbLow($close) + TSBbMid($close)"};
  std::vector<FactorDataPtr> data;
  std::vector<std::vector<std::vector<double>>> want;
  for (int k = 0; k < 8; ++k) {
    data.push_back(Bars(120, k));
    want.emplace_back();
    for (const auto& t : texts) want.back().push_back(e.Eval(t, data.back()));
  }
  std::vector<CompiledFactorPtr> compiled;
  for (const auto& t : texts) compiled.push_back(e.engine->Compile(t));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 40; ++round) {
        for (size_t t = 0; t < texts.size(); ++t) {
          FactorValue v = compiled[t]->Evaluate(data[static_cast<size_t>(k)]);
          for (int32_t r = 0; r < v.Doubles.Size(); ++r)
            if (!SameValue(v.Doubles[r], want[static_cast<size_t>(k)][t][static_cast<size_t>(r)])) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace vantor
