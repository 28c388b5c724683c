/*
 * Checks how FactorEngine turns expression text into a shared compiled factor, and how
 * CompiledFactor evaluates it over a whole series or a range of rows. Compile expands alias
 * templates if there are any, trims the text and uses it as a cache key; successes and failures
 * are both kept until the registry changes or the cache is cleared. Range evaluation widens the
 * requested rows by the declared window, evaluates that slice and cuts the result back. Small
 * operators and nodes defined here count factory calls or record how many rows they were shown,
 * which makes caching and slicing visible.
 */
#include "core/factor_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace vantor {
namespace {

using testing::Bools;
using testing::Doubles;
using testing::ExpectError;

// Field a holds its own row index, so a result value tells which row it came from. Field b
// alternates between 1 and -1, starting with 1.
FactorDataPtr Rows(int32_t n) {
  std::vector<double> a(static_cast<size_t>(n)), b(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    a[static_cast<size_t>(i)] = i;
    b[static_cast<size_t>(i)] = i % 2 ? -1.0 : 1.0;
  }
  return std::make_shared<const FactorData>(FieldList{{"a", Doubles(a)}, {"b", Doubles(b)}}, "X", Array<DateTime>());
}

// Returns its argument and records the rows it was shown; declares a fixed window pair.
class WindowOp : public FactorOperatorBase {
 public:
  // rows is borrowed and must outlive the operator, and with it each compiled factor that holds
  // the operator.
  WindowOp(WindowPair pair, std::atomic<int32_t>* rows) : pair_(pair), rows_(rows) {}
  FactorSeries Evaluate(const FactorOperatorContext& c, std::span<const FactorSeries> args) const override {
    // Overwrites the previous count, so a test reads the row count of the latest evaluation.
    rows_->store(c.Data->Length());
    return FactorSeries::From(args[0].ToDoubleArray());
  }
  // Ignores the windows of the arguments: the pair given to the constructor is the whole answer,
  // whatever the argument needs.
  WindowPair GetExtendedWindowSize(std::span<const WindowPair>) const override { return pair_; }

 private:
  WindowPair pair_;
  std::atomic<int32_t>* rows_;
};

// Hands its argument through unchanged, so a correct result shows that the right operator was
// found and called.
class IdentityOp : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext&, std::span<const FactorSeries> args) const override {
    return args[0];
  }
};

TEST(FactorEngine, EmptyExpression) {
  // A null registry is accepted; the tests below compile built-in operators such as Abs and Ref
  // with it.
  FactorEngine engine(nullptr);
  for (const char* text : {"", "  ", "\t\n"})
    ExpectError([&] { engine.Compile(text); }, ErrorKind::InvalidArgument,
                "Expression cannot be empty. (Parameter 'expression')");
}

TEST(FactorEngine, CacheKeyIsTheTrimmedText) {
  FactorEngine engine(std::make_shared<FactorOperatorRegistry>());
  auto a = engine.Compile("$close");
  EXPECT_EQ(engine.Compile(" $close "), a);
  EXPECT_EQ(a->Expression(), "$close");
  // The cache key is case-sensitive although field lookup is not. The two spellings are separate
  // entries, yet both read the column named "Close".
  auto upper = engine.Compile("$CLOSE");
  EXPECT_NE(upper, a);
  auto data = std::make_shared<const FactorData>(FieldList{{"Close", Doubles({1, 2})}}, std::nullopt,
                                                 Array<DateTime>());
  // A bare field returns the loaded column itself.
  EXPECT_TRUE(a->Evaluate(data).Doubles.SameAs(*data->FindField("close")));
  EXPECT_TRUE(upper->Evaluate(data).Doubles.SameAs(*data->FindField("close")));
}

TEST(FactorEngine, FailuresAreCachedUntilTheRegistryMoves) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  FactorEngine engine(registry);
  // These hold addresses of the caught errors. They are only compared after the handlers end,
  // never read through.
  const FactorError* first = nullptr;
  const FactorError* second = nullptr;
  try {
    engine.Compile("MyOp($a)");
  } catch (const FactorError& e) {
    first = &e;
    EXPECT_STREQ(e.what(), "Operator 'MyOp' is not supported.");
  }
  try {
    engine.Compile("MyOp($a)");
  } catch (const FactorError& e) {
    second = &e;
    EXPECT_EQ(e.Kind(), ErrorKind::NotSupported);
  }
  // The very same error object: the text was not parsed again.
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // Registering changes the registry version, so the stored "not supported" failure no longer
  // applies and the same text now compiles.
  registry->Register("MyOp", [](const FactorOperatorCreateContext&) { return std::make_shared<IdentityOp>(); });
  auto compiled = engine.Compile("MyOp($a)");
  EXPECT_EQ(compiled->Evaluate(Rows(3)).Doubles[2], 2);
}

TEST(FactorEngine, RegisterInvalidatesAndClearResets) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  // Counts factory runs. The factory runs once per compilation of "Op($a)", so an unchanged count
  // means a cache hit.
  std::atomic<int> built{0};
  registry->Register("Op", [&](const FactorOperatorCreateContext&) {
    ++built;
    return std::make_shared<IdentityOp>();
  });
  FactorEngine engine(registry);
  auto first = engine.Compile("Op($a)");
  auto plain = engine.Compile("$a");
  EXPECT_EQ(engine.Compile("Op($a)"), first);
  EXPECT_EQ(built.load(), 1);
  // Any registration moves the version: every entry is compiled again against the new registry.
  std::atomic<int> replaced{0};
  // A registration under "ns.Op" takes over the plain name "Op": the next compilation calls this
  // factory and built stays at 1.
  registry->Register("ns.Op", [&](const FactorOperatorCreateContext&) {
    ++replaced;
    return std::make_shared<IdentityOp>();
  });
  auto second = engine.Compile("Op($a)");
  EXPECT_NE(second, first);
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(replaced.load(), 1);
  // Even an expression without operators is compiled again, because the version covers the whole
  // registry and not single names.
  EXPECT_NE(engine.Compile("$a"), plain);
  // Callers keep what they hold.
  EXPECT_EQ(first->Evaluate(Rows(4)).Doubles[3], 3);

  engine.ClearCompilationCache();
  EXPECT_NE(engine.Compile("Op($a)"), second);
  EXPECT_EQ(replaced.load(), 2);
}

TEST(FactorEngine, ClearForgetsFailures) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  std::atomic<int> calls{0};
  // The return type has to be spelled out: the body only throws, so it would be deduced as void
  // and the lambda would not fit the factory type.
  registry->Register("Bad", [&](const FactorOperatorCreateContext&) -> FactorOperatorPtr {
    ++calls;
    throw FormatError("Bad expects nothing.");
  });
  FactorEngine engine(registry);
  for (int i = 0; i < 3; ++i)
    ExpectError([&] { engine.Compile("Bad(1)"); }, ErrorKind::Format, "Bad expects nothing.");
  // Three attempts but one factory call: the second and third get the stored failure. Only the
  // clear below makes the factory run again.
  EXPECT_EQ(calls.load(), 1);
  engine.ClearCompilationCache();
  ExpectError([&] { engine.Compile("Bad(1)"); }, ErrorKind::Format, "Bad expects nothing.");
  EXPECT_EQ(calls.load(), 2);
}

// Sixteen threads ask for the same two expressions at once. One of them compiles while the others
// wait and receive the same factor, or the same failure.
TEST(FactorEngine, OneCompilationPerKeyUnderConcurrency) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  std::atomic<int> built{0}, failed{0};
  registry->Register("Slow", [&](const FactorOperatorCreateContext&) {
    ++built;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // keep the others waiting
    return std::make_shared<IdentityOp>();
  });
  registry->Register("Fail", [&](const FactorOperatorCreateContext&) -> FactorOperatorPtr {
    ++failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    throw FormatError("Fail always fails.");
  });
  FactorEngine engine(registry);
  constexpr int kThreads = 16;
  // One slot per thread, sized up front, so the threads write without a lock and the vector never
  // reallocates.
  std::vector<CompiledFactorPtr> results(kThreads);
  std::atomic<int> errors{0};
  // Releases the threads together; otherwise early ones could finish compiling before the last are
  // created, and the waiting path would not be exercised.
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // Odd and even threads use different outer spaces. Both texts trim to one key, so they still
      // have to share a single compilation.
      results[static_cast<size_t>(t)] = engine.Compile(t % 2 ? "Slow($a) + 1" : " Slow($a) + 1 ");
      try {
        engine.Compile("Fail($a)");
      } catch (const FactorError& e) {
        if (std::string(e.what()) == "Fail always fails.") ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(built.load(), 1);
  EXPECT_EQ(failed.load(), 1);
  // Waiting threads must get the error too, not just the one that ran the factory.
  EXPECT_EQ(errors.load(), kThreads);
  for (const auto& r : results) EXPECT_EQ(r, results[0]);
}

TEST(FactorEngine, ConcurrentCompileRegisterAndClear) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  registry->Register("Id", [](const FactorOperatorCreateContext&) { return std::make_shared<IdentityOp>(); });
  FactorEngine engine(registry);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto data = Rows(8);
      for (int i = 0; i < 300; ++i) {
        // Only 17 different texts occur, so threads keep meeting on the same keys while entries
        // are being dropped. With i = 5 and t = 3 the text is "Id($a) + 8", and row 7 must give 7
        // + 8 = 15.
        auto c = engine.Compile("Id($a) + " + std::to_string((i + t) % 17));
        if (c->Evaluate(data).Doubles[7] != 7 + (i + t) % 17) ++wrong;
      }
    });
  }
  std::thread churn([&] {
    // Alternates between registering on even rounds and clearing on odd ones, so entries vanish
    // through a version change as well as through a clear.
    for (int i = 0; !stop.load(); ++i) {
      if (i % 2)
        engine.ClearCompilationCache();
      else
        registry->Register("Other" + std::to_string(i % 5),
                           [](const FactorOperatorCreateContext&) { return std::make_shared<IdentityOp>(); });
      std::this_thread::yield();
    }
  });
  // The workers are joined before stop is set, so the churn runs as long as they do. Joining churn
  // before setting stop would wait forever.
  for (auto& th : threads) th.join();
  stop = true;
  churn.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FactorEngine, AliasTemplates) {
  // The key is the template's signature and the value is its body.
  parsing::AliasTemplateMap templates = {{"Sq(x)", "x * x"}, {"Bench(f)", "Feature(f)"}};
  FactorEngine engine(nullptr, &templates);
  auto sq = engine.Compile("Sq($a + 1)");
  // The argument is inserted in parentheses. Without them the text would be $a + 1 * $a + 1, which
  // gives 5 instead of 9 for a = 2.
  EXPECT_EQ(sq->Expression(), "($a + 1) * ($a + 1)");
  // The expanded text is the key.
  EXPECT_EQ(engine.Compile("($a + 1) * ($a + 1)"), sq);
  // The spaces are inside the call, so trimming the ends alone would not make these equal; with
  // templates in use both spellings lead to one cache entry.
  EXPECT_EQ(engine.Compile("Abs( $a )"), engine.Compile("Abs($a)"));
  EXPECT_EQ(sq->Evaluate(Rows(3)).Doubles[2], 9);
  // The quoted name passes through the template into Feature, and the required fields list it just
  // as they would for $b.
  EXPECT_EQ(engine.Compile("Bench('b')")->RequiredFields(), std::vector<std::string>{"b"});
  ExpectError([&] { engine.Compile("Sq($a"); }, ErrorKind::Format, "Unmatched '(' in expression.");

  // Bad templates fail the engine's construction; an empty map means no expansion at all.
  parsing::AliasTemplateMap bad = {{"F(x, x)", "x"}};
  ExpectError([&] { FactorEngine e(nullptr, &bad); }, ErrorKind::InvalidArgument,
              "Alias template 'F(x, x)' has duplicate parameter 'x'.");
  parsing::AliasTemplateMap none;
  FactorEngine plain(nullptr, &none);
  ExpectError([&] { plain.Compile("Sq($a)"); }, ErrorKind::NotSupported, "Operator 'Sq' is not supported.");
}

TEST(FactorEngine, HostileInputsFailCleanly) {
  parsing::AliasTemplateMap templates = {{"Z(x)", "x"}};
  FactorEngine engine(nullptr);
  FactorEngine aliased(nullptr, &templates);
  // A chain of additions has no parentheses, but each '+' nests the sum so far one level deeper,
  // so it meets the same limit of 512 as the brackets do.
  std::string sum = "$a";
  for (int i = 0; i < 99999; ++i) sum += "+$a";
  const std::string kTooDeep = "Expression is nested too deeply (maximum depth 512).";
  // The engine with templates handles the text in an extra expansion step before parsing, so both
  // routes must report the limit.
  for (FactorEngine* e : {&engine, &aliased}) {
    ExpectError([&] { e->Compile(std::string(100000, '(')); }, ErrorKind::Format, kTooDeep);
    ExpectError([&] { e->Compile(sum); }, ErrorKind::Format, kTooDeep);
  }
}

TEST(FactorEngine, RequiredFields) {
  FactorEngine engine(nullptr);
  // Names that differ only in case are merged under the first spelling, here "A", and sorted
  // without regard to case. '_' comes after the letters, which fits comparing in upper case.
  EXPECT_EQ(engine.Compile("$b + $A + $a + $_c")->RequiredFields(), (std::vector<std::string>{"A", "b", "_c"}));
  EXPECT_TRUE(engine.Compile("1 + 2")->RequiredFields().empty());
}

// Each chain shares its middle operand, so a walk that revisits shared nodes takes 2^100 steps here.
TEST(FactorEngine, NestedChainedComparisonsAreWalkedOnce) {
  std::string text = "Ref($a, 3)";
  // Each round makes the previous text the middle operand of a new chained comparison, which uses
  // that operand twice: once for < and once for <=.
  for (int i = 0; i < 100; ++i) text = "($f" + std::to_string(i % 10) + " < " + text + " <= Ref($b, 1))";
  FactorEngine engine(nullptr);
  auto f = engine.Compile(text);
  EXPECT_EQ(f->RequiredFields(),
            (std::vector<std::string>{"a", "b", "f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9"}));
  // Windows of parallel operands combine by maximum, not by sum: Ref($a, 3) needs 3 earlier rows
  // and each Ref($b, 1) needs 1.
  EXPECT_EQ(f->Lookback(), 3);
  EXPECT_EQ(f->Lookahead(), 0);
}

TEST(CompiledFactor, FullEvaluation) {
  FactorEngine engine(nullptr);
  auto data = Rows(5);
  FactorValue one = engine.Compile("1")->Evaluate(data);
  EXPECT_EQ(one.Kind, FactorValueKind::Double);
  // A constant is spread over the length of the data, so callers get one value per row for it too.
  EXPECT_EQ(one.Length, 5);
  ASSERT_EQ(one.Doubles.Size(), 5);
  for (double v : one.Doubles) EXPECT_EQ(v, 1.0);
  FactorValue cond = engine.Compile("$a > 2")->Evaluate(data);
  EXPECT_EQ(cond.Kind, FactorValueKind::Bool);
  ASSERT_EQ(cond.Bools.Size(), 5);
  EXPECT_FALSE(cond.Bools[2]);
  EXPECT_TRUE(cond.Bools[3]);
  // Only the array that matches Kind is filled; the other stays null.
  EXPECT_TRUE(cond.Doubles.IsNull());
  DoubleArray asNumbers = CompiledFactor::ToDoubleArray(cond.Bools);
  EXPECT_EQ(std::vector<double>(asNumbers.begin(), asNumbers.end()), (std::vector<double>{0, 0, 0, 1, 1}));
  ExpectError([&] { engine.Compile("$a")->Evaluate(nullptr); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'data')");
  // Compiling does not know the data's columns, so a missing field shows up only at evaluation.
  ExpectError([&] { engine.Compile("$zz")->Evaluate(data); }, ErrorKind::KeyNotFound, "Field 'zz' not found.");
}

// Field a, declaring any window pair (negative ones included); records the rows it was shown.
class WindowedField final : public Node {
 public:
  // Feeding the pair straight into a node allows windows that parsed expressions may not produce,
  // such as negative ones.
  WindowedField(WindowPair pair, std::atomic<int32_t>* rows) : pair_(pair), rows_(rows) {}
  WindowPair GetExtendedWindowSize() const override { return pair_; }

 protected:
  Series EvaluateCore(EvalContext& c) const override {
    rows_->store(c.Length());
    return Series::From(c.Data().GetField("a"));
  }

 private:
  WindowPair pair_;
  std::atomic<int32_t>* rows_;
};

TEST(CompiledFactor, RangeEvaluationUsesTheDeclaredWindow) {
  struct Case {
    WindowPair pair;
    int32_t start, end;
    // Rows in the slice the node must be given, counted after clipping to the 100 rows of data.
    int32_t rowsSeen;
  };
  // The slice runs from max(0, start - lookback) to min(99, end + lookahead). {4, 0} with 10..19
  // reads rows 6..19, which is 14; with 2..5 it is cut at row 0 and reads 6. {0, 3} with 90..98 is
  // cut at row 99 and reads 10. An unbounded lookback with 50..59 starts at row 0 and reads 60.
  const std::vector<Case> cases = {
      {{4, 0}, 10, 19, 14},
      {{4, 0}, 2, 5, 6},
      {{4, 0}, 0, 99, 100},
      {{0, 3}, 10, 19, 13},
      {{0, 3}, 90, 98, 10},
      {{kUnbounded, 0}, 50, 59, 60},
      {{0, kUnbounded}, 50, 59, 50},
      {{2147483000, 2147483000}, 5, 6, 100},
      // Negative components are clamped: the slice never starts inside or ends before the range.
      {{-5, -3}, 10, 19, 10},
      {{-5, -3}, 0, 0, 1},
      {{-2147483647 - 1, -2147483647 - 1}, 99, 99, 1},
  };
  auto data = Rows(100);
  for (const auto& c : cases) {
    std::atomic<int32_t> rows{-1};
    auto node = std::make_shared<WindowedField>(c.pair, &rows);
    // The node is built by hand instead of by the engine, so the test sets its id itself before
    // wrapping it.
    node->Id = 0;
    CompiledFactor f("W", node, 1);
    // The declared window is reported as it is, negative values included; clamping happens only
    // when the slice is chosen.
    EXPECT_EQ(f.Lookback(), c.pair.Lookback);
    EXPECT_EQ(f.Lookahead(), c.pair.Lookahead);
    FactorValue v = f.Evaluate(data, nullptr, c.start, c.end);
    EXPECT_EQ(rows.load(), c.rowsSeen) << c.start << ".." << c.end;
    ASSERT_EQ(v.Length, c.end - c.start + 1);
    ASSERT_EQ(v.Doubles.Size(), v.Length);
    // Field a equals the row index, so this shows that the extra window rows were cut off: the
    // first value belongs to row start, not to the first row of the slice.
    for (int32_t i = 0; i < v.Length; ++i) EXPECT_EQ(v.Doubles[i], c.start + i);
  }
}

TEST(CompiledFactor, RangeEvaluationOfACustomOperator) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  std::atomic<int32_t> rows{-1};
  registry->Register("W", [&](const FactorOperatorCreateContext&) {
    return std::make_shared<WindowOp>(WindowPair{4, 0}, &rows);
  });
  FactorEngine engine(registry);
  // The addition needs no extra rows, so the window of the whole expression is the 4 rows that W
  // declares.
  auto f = engine.Compile("W($a) + 1");
  EXPECT_EQ(f->Lookback(), 4);
  FactorValue v = f->Evaluate(Rows(100), nullptr, 10, 19);
  EXPECT_EQ(rows.load(), 14);
  ASSERT_EQ(v.Length, 10);
  // Row 10 holds 10, plus 1 gives 11. A result that still carried the four lookback rows would
  // start with 7.
  EXPECT_EQ(v.Doubles[0], 11);
  EXPECT_EQ(v.Doubles[9], 20);
}

TEST(CompiledFactor, RangeEvaluationWithWorkspaceUsesWholeSeries) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  std::atomic<int32_t> rows{-1};
  registry->Register("W", [&](const FactorOperatorCreateContext&) {
    // With a window of {0, 0} a sliced evaluation of 20..22 would show the operator 3 rows. Seeing
    // 30 proves that a workspace switches slicing off.
    return std::make_shared<WindowOp>(WindowPair{0, 0}, &rows);
  });
  FactorEngine engine(registry);
  auto data = Rows(30);
  auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Jagged);
  ws->Add("X", data);
  FactorValue v = engine.Compile("W($a) > 20")->Evaluate(data, ws, 20, 22);
  EXPECT_EQ(rows.load(), 30);
  ASSERT_EQ(v.Kind, FactorValueKind::Bool);
  ASSERT_EQ(v.Length, 3);
  // Rows 20, 21 and 22 hold those same values, and only the last two are greater than 20.
  EXPECT_EQ(std::vector<bool>(v.Bools.begin(), v.Bools.end()), (std::vector<bool>{false, true, true}));
}

TEST(CompiledFactor, RangeArguments) {
  FactorEngine engine(nullptr);
  auto f = engine.Compile("$a");
  auto data = Rows(100);
  ExpectError([&] { f->Evaluate(data, nullptr, 5, std::nullopt); }, ErrorKind::InvalidArgument,
              "startIndex and endIndexInclusive must be both specified or both omitted.");
  ExpectError([&] { f->Evaluate(data, nullptr, std::nullopt, 5); }, ErrorKind::InvalidArgument,
              "startIndex and endIndexInclusive must be both specified or both omitted.");
  const std::string range = "Specified argument was out of the range of valid values. (Parameter '";
  // An end before the start is blamed on endIndexInclusive, since 5 alone is a valid start for 100
  // rows.
  ExpectError([&] { f->Evaluate(data, nullptr, 5, 4); }, ErrorKind::ArgumentOutOfRange, range + "endIndexInclusive')");
  ExpectError([&] { f->Evaluate(data, nullptr, 100, 100); }, ErrorKind::ArgumentOutOfRange, range + "startIndex')");
  ExpectError([&] { f->Evaluate(data, nullptr, -1, 3); }, ErrorKind::ArgumentOutOfRange, range + "startIndex')");
  ExpectError([&] { f->Evaluate(data, nullptr, 3, 100); }, ErrorKind::ArgumentOutOfRange,
              range + "endIndexInclusive')");
  // The null check comes before the range checks, which need the length of the data.
  ExpectError([&] { f->Evaluate(nullptr, nullptr, 1, 2); }, ErrorKind::ArgumentNull,
              "Value cannot be null. (Parameter 'data')");
  // A range is a copy, not a view of the column.
  FactorValue all = f->Evaluate(data, nullptr, 0, 99);
  EXPECT_FALSE(all.Doubles.SameAs(*data->FindField("a")));
  EXPECT_EQ(all.Doubles[99], 99);
}

}  // namespace
}  // namespace vantor
