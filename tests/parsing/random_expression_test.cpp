// Random token sequences from the language's alphabet, nested and mutated: compiling any text must
// either succeed or raise a FactorError, never crash, overflow the stack or read out of bounds.
// Expressions that compile are evaluated too, under the same rule. Fixed seed, bounded sizes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "test_util.h"

namespace vantor::parsing {
namespace {

// A small deterministic generator (no library distribution, so every platform sees the same texts).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // The state moves by a fixed odd step that wraps modulo 2^64, so it passes through every 64-bit
  // value before repeating. The shifts and multiplications then scramble a copy, leaving the state
  // itself a plain counter.
  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // n must not be zero. The remainder favours small results very slightly, which does not matter
  // for choosing test text.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // Chance(8) is true for the draws 0 to 7 out of 0 to 99. Chance(0) would never be true and
  // Chance(100) always.
  bool Chance(size_t percent) { return Below(100) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    // The vector must not be empty, and the returned reference is valid only as long as the vector
    // is.
    return v[Below(v.size())];
  }

 private:
  uint64_t state_;
};

// Call shapes: e an expression, n a numeric literal, s a string literal.
struct Shape {
  // args holds one letter per argument, so "enn" stands for an expression followed by two numeric
  // literals.
  std::string name;
  std::string args;
};
// Built-in names are mixed with the registered Op, names that only the alias templates define,
// such as Sq and Pair, and names like Foo that nothing defines. A name may appear with several
// shapes, and repeating it makes it more likely to be picked.
const std::vector<Shape> kShapes = {
    {"Abs", "e"},        {"Log", "e"},         {"Sign", "e"},       {"Not", "e"},          {"If", "eee"},
    {"Add", "ee"},       {"Sub", "ee"},        {"Mul", "ee"},       {"Div", "ee"},         {"Power", "ee"},
    {"Greater", "ee"},   {"Less", "ee"},       {"Eq", "ee"},        {"And", "ee"},         {"Or", "ee"},
    {"Feature", "s"},    {"PFeature", "s"},    {"Ref", "en"},       {"Mean", "en"},        {"Sum", "en"},
    {"Std", "en"},       {"Var", "en"},        {"Skew", "en"},      {"Kurt", "en"},        {"Max", "en"},
    {"Min", "en"},       {"Med", "en"},        {"Mad", "en"},       {"Rank", "en"},        {"Count", "en"},
    {"Delta", "en"},     {"Slope", "en"},      {"Rsquare", "en"},   {"Resi", "en"},        {"IdxMax", "en"},
    {"IdxMin", "en"},    {"WMA", "en"},        {"EMA", "en"},       {"Quantile", "enn"},   {"Corr", "een"},
    {"Cov", "een"},      {"Rolling", "ens"},   {"CSRank", "e"},     {"CSMean", "e"},       {"CSStd", "e"},
    {"CSSkew", "e"},     {"CSKurt", "e"},      {"CSZScore", "e"},   {"CSMedian", "e"},     {"CSScale", "e"},
    {"CSScale", "en"},   {"ChangeInstrument", "se"}, {"Mask", "es"}, {"TResample", "ess"}, {"lib.Mean", "en"},
    {"Op", "e"},         {"Op", "esn"},        {"Op", ""},          {"Foo", "e"},          {"Sq", "e"},
    {"Pair", "en"},      {"Rec", "e"},         {"Str", "s"},        {"Nil", ""},           {"mean", "en"},
    {"x.y.Abs", "e"},    {"Mean", "e"},        {"lib.Twice", "e"},  {"\xe5\x9d\x87", "e"},
};
// 1e400 is too large for a double and 1e-400 too small, while 4.9e-324 is the smallest positive
// one. No data set in the test has a field zz, so that leaf can compile and still fail in
// evaluation.
const std::vector<std::string> kLeaves = {
    "$a", "$$b", "$close", "$\xe6\x94\xb6\xef\xbc\x88\xe5\x89\x8d\xef\xbc\x89", "1", "0", "2", "3", "0.5", ".5",
    "5.", "1e400", "1e-400", "4.9e-324", "1e308", "True", "false", "NaN", "inf", "Infinity", "$zz",
};
// Windows, spans and targets, hostile ones included.
const std::vector<std::string> kNumbers = {
    "0",   "-0",  "1",  "2",  "3",   "4",         "5",           "20",    "0.3",         "0.999",  "2.5",
    "-1",  "-3",  "NaN", "Inf", "-Inf", "1e10", "-1e10", "2147483647", "-2147483648", "2147483648",
    "(5)", "--5", "5.0000000000001", "1e-320", "250",
};
// One pool serves every string position, so a rolling kind or a resampling rule also lands where a
// field name is expected. X and BENCH are the names the test adds to its workspace.
const std::vector<std::string> kStrings = {
    "'close'", "\"a\"",  "'b'",   "'mean'", "' Median '", "'skew'", "'kurt'", "'count'", "'ema'", "'max'",
    "'1W-FRI'", "'last'", "'sum'", "'first'", "'mean'", "'D'",   "'2min'", "'W'",    "'1H'",  "'BENCH'",
    "'X'",     "''",      "' '",   "'a\\'b'", "'zz'",      "'999999999999D'", "'0D'", "'-1D'",
};
// Single tokens and the characters the tokenizer rejects, for mutations.
const std::vector<std::string> kNoise = {
    "(",  ")",  ",",  "+",  "-",  "*",  "**", "/",  "&",  "|",  "~",  ">",      ">=",   "<",    "<=",
    "==", "!=", "=",  "!",  "^",  ".",  "$",  "$$$", "'",  "\"", "\\", "1e",     "1.2.3", "2x",   "\xd9\xa1",
    " ",  "\t", "\xc2\xa0", "\xff", "\xed\xa0\x80", "\xf0\x9f\x98\x80", "#", "close", ", ,", "()",  "((", "))",
};
const std::vector<std::string> kPrefix = {"-", "~", "+", "--"};
const std::vector<std::string> kBinary = {" + ", " - ", " * ", " / ", " ** ", " & ", " | ", " > ", " >= ",
                                          " < ", " <= ", " == ", " != "};

// Declared ahead because Argument and Expr call each other.
std::string Expr(Rng& rng, int depth);

std::string Argument(Rng& rng, char kind, int depth) {
  // The new letter may equal the old one, so of the 8 percent about two thirds, or 5 percent,
  // really change kind.
  if (rng.Chance(8)) kind = "ens"[rng.Below(3)];  // now and then the wrong kind
  switch (kind) {
    case 'n': return rng.Pick(kNumbers);
    case 's': return rng.Pick(kStrings);
    default: return Expr(rng, depth);
  }
}

std::string Expr(Rng& rng, int depth) {
  // The depth drops by one with each nested call, so recursion ends even if the early stop never
  // happens. At depth 5 at most five levels wrap a leaf.
  if (depth <= 0 || rng.Chance(20)) return rng.Pick(kLeaves);
  // Brackets, prefix and binary operator get one draw in six each, and calls get the remaining
  // three.
  switch (rng.Below(6)) {
    case 0: {
      std::string out = "(";
      out += Expr(rng, depth - 1);
      return out += ")";
    }
    case 1: {
      std::string out = rng.Pick(kPrefix);
      return out += Expr(rng, depth - 1);
    }
    case 2: {
      // Each part is appended in its own statement. C++ does not fix the order in which the
      // operands of + are evaluated, so a single expression could draw the random numbers in
      // another order and give other texts on another compiler.
      std::string out = Expr(rng, depth - 1);
      out += rng.Pick(kBinary);
      return out += Expr(rng, depth - 1);
    }
    default: {
      const Shape& shape = rng.Pick(kShapes);
      std::string args = shape.args;
      // An argument may be added and then another removed, so both edits together can restore the
      // count: "en" becomes "ene" and then "en" again.
      if (rng.Chance(5)) args += "e";
      // The emptiness test is needed for shapes such as Nil, since pop_back on an empty string is
      // undefined.
      if (rng.Chance(5) && !args.empty()) args.pop_back();
      std::string call = shape.name;
      call += rng.Chance(10) ? " (" : "(";
      for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) call += rng.Chance(90) ? ", " : ",";
        call += Argument(rng, args[i], depth - 1);
      }
      return call += ")";
    }
  }
}

// Inserts, deletes or replaces a few characters, so most texts become slightly malformed.
std::string Mutate(Rng& rng, std::string text) {
  // Between 0 and 3 edits, so about a quarter of the texts pass through unchanged.
  const size_t edits = rng.Below(4);
  for (size_t e = 0; e < edits; ++e) {
    // The position may equal the length. That is valid for an insertion, but the other two cases
    // need a character there and skip the edit. Positions count bytes, so an edit can split a
    // UTF-8 sequence.
    const size_t at = text.empty() ? 0 : rng.Below(text.size() + 1);
    switch (rng.Below(3)) {
      case 0: text.insert(at, rng.Pick(kNoise)); break;
      case 1:
        // Up to three bytes go; erase stops at the end of the text by itself.
        if (at < text.size()) text.erase(at, 1 + rng.Below(3));
        break;
      default:
        if (at < text.size()) text.replace(at, 1, rng.Pick(kNoise));
        break;
    }
  }
  return text;
}

// Long prefixes around a small core: the depth limits, on both sides of them.
std::string Deep(Rng& rng) {
  struct Wrap {
    const char* open;
    const char* close;
  };
  const std::vector<Wrap> wraps = {{"(", ")"},       {"-", ""},          {"~", ""},          {"Abs(", ")"},
                                   {"2 ** ", ""},    {"Mean(", ", 2)"},  {"If(1, 1, ", ")"}, {"Sq(", ")"},
                                   {"Rec(", ")"},    {"Op(", ")"},       {"CSRank(", ")"},
                                   {"(1 < ", " < $b)"}};  // three levels each, the middle shared
  const Wrap& wrap = rng.Pick(wraps);
  // n lies between 400 and 649. The one wrap whose closing part starts with a space nests three
  // levels at a time, so its count is divided by 3, giving 133 to 216. For an empty closing part,
  // close[0] is the terminating zero.
  const size_t n = (400 + rng.Below(250)) / (wrap.close[0] == ' ' ? 3 : 1);
  std::string text;
  for (size_t i = 0; i < n; ++i) text += wrap.open;
  text += rng.Pick(kLeaves);
  // The other 30 percent keep their brackets open, which tests an abrupt end of input at great
  // depth.
  if (rng.Chance(70))
    for (size_t i = 0; i < n; ++i) text += wrap.close;
  // Builds a flat chain of n operators without brackets. Half of all texts get one, and half of
  // those consist of the chain alone.
  if (rng.Chance(50)) {
    std::string chain = rng.Pick(kLeaves);
    for (size_t i = 0; i < n; ++i) {
      chain += rng.Pick(kBinary);
      chain += rng.Pick(kLeaves);
    }
    text = rng.Chance(50) ? chain : text + " + " + chain;
  }
  return text;
}

class Identity : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& c, std::span<const FactorSeries> args) const override {
    // Op is also generated without arguments, so args[0] has to be guarded.
    return args.empty() ? FactorSeries::Scalar(1.0, c.Data->Length()) : args[0];
  }
};

TEST(RandomExpressions, CompileSucceedsOrRaisesAFactorError) {
  auto registry = std::make_shared<FactorOperatorRegistry>();
  registry->Register("Op", [](const FactorOperatorCreateContext&) { return std::make_shared<Identity>(); });
  // Rec expands to itself, so expansion has to stop with an error. Str hands a string literal
  // through a parameter, Nil has no parameters, and Mean with one argument reuses a built-in name.
  AliasTemplateMap templates = {{"Sq(x)", "x * x"},          {"Pair(a, b)", "Mean(a, b) + Sq(a)"},
                                {"Rec(x)", "Rec(x)"},         {"Str(s)", "Feature(s)"},
                                {"Nil()", "$a"},              {"lib.Twice(x)", "x + x"},
                                {"Mean(x)", "Mean(x, 3)"}};
  FactorEngine plain(registry);
  FactorEngine aliased(registry, &templates);

  const int32_t rows = 12;
  std::vector<double> a, b;
  std::vector<DateTime> dates;
  for (int32_t i = 0; i < rows; ++i) {
    // Gives NaN in rows 3 and 8, a zero in row 4, and otherwise values from -2 to 3.5, so
    // logarithms and divisions meet awkward input.
    a.push_back(i % 5 == 3 ? NAN : i * 0.5 - 2);
    // Runs through 0, 7, 3, 10 and so on. Rows 0 and 11 are both 0, which gives ranks a tie.
    b.push_back((i * 7) % 11);
    // Rows are 25 hours apart, so the dates rise strictly and the time of day drifts.
    dates.push_back(DateTime{(i + 700000) * DateTime::kTicksPerDay + i * DateTime::kTicksPerHour});
  }
  auto data = std::make_shared<const FactorData>(
      FieldList{{"a", testing::Doubles(a)}, {"b", testing::Doubles(b)}, {"close", testing::Doubles(b)}}, "X",
      Array<DateTime>::FromVector(dates));
  auto other = std::make_shared<const FactorData>(
      FieldList{{"a", testing::Doubles(b)}, {"b", testing::Doubles(a)}, {"close", testing::Doubles(a)}}, "BENCH",
      Array<DateTime>::FromVector(dates));
  auto workspace = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
  workspace->Add("X", data);
  workspace->Add("BENCH", other);

  // One generator feeds all iterations, so an added or removed draw changes every later text.
  Rng rng(20240611);
  int compiled = 0, failed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    // In each group of eight, one text is deep, two are left as generated and five are mutated.
    switch (i % 8) {
      case 0: text = Deep(rng); break;
      case 1:
      case 2: text = Expr(rng, 5); break;
      default: text = Mutate(rng, Expr(rng, 5)); break;
    }
    FactorEngine& engine = i % 2 ? aliased : plain;
    CompiledFactorPtr factor;
    try {
      factor = engine.Compile(text);
      ++compiled;
    } catch (const FactorError&) {
      ++failed;
      // There is no factor to evaluate after a failed compile.
      continue;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a FactorError: " << e.what() << "\n" << text;
      continue;
    }
    // Without a workspace, with one, and with the extra arguments 3 and 9. Each has its own try,
    // so an error in one does not skip the others.
    for (int way = 0; way < 3; ++way) {
      try {
        if (way == 0) factor->Evaluate(data);
        if (way == 1) factor->Evaluate(data, workspace);
        if (way == 2) factor->Evaluate(data, nullptr, 3, 9);
      } catch (const FactorError&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "evaluation raised a non-FactorError: " << e.what() << "\n" << text;
      }
    }
  }
  // The generator must exercise both outcomes, or it tests nothing.
  EXPECT_GT(compiled, 400);
  // Each count must exceed a tenth of the 4000 texts.
  EXPECT_GT(failed, 400);
}

}  // namespace
}  // namespace vantor::parsing
