// The engine's own TA-Lib-compatible routines against tests/data/talib_compat (gen_compat.py: the
// routines transcribed with exactly rounded fused multiply-adds, cross-checked with pandas), bit for bit,
// plus the degenerate parameters and NaN rules.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "extension/talib_compat_operators.h"
#include "talib_csv.h"
#include "xsection_util.h"

namespace vantor {
namespace {

using namespace vantor::testing;
using T = TalibCompatOperators;
using V = std::vector<double>;

struct Bars {
  V open, high, low, close, volume;
};

Bars Load(const std::string& variant, size_t rows) {
  const CsvTable& t = TalibInputs(variant);
  return {t.Doubles("open", rows), t.Doubles("high", rows), t.Doubles("low", rows), t.Doubles("close", rows),
          t.Doubles("volume", rows)};
}

std::vector<double> Vec(const DoubleArray& a) { return std::vector<double>(a.begin(), a.end()); }

// The parameters text of cases.csv ("3;10") as numbers.
std::vector<double> Params(const std::string& text) {
  std::vector<double> v;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(';', pos);
    if (end == std::string::npos) end = text.size();
    v.push_back(std::stod(text.substr(pos, end - pos)));
    pos = end + 1;
  }
  return v;
}

DoubleArray RunCase(const std::string& fn, const Bars& b, const std::vector<double>& p) {
  auto i = [&](size_t k) { return static_cast<int32_t>(p.at(k)); };
  if (fn == "AD") return T::Ad(b.high, b.low, b.close, b.volume);
  if (fn == "ADOSC") return T::AdOsc(b.high, b.low, b.close, b.volume, i(0), i(1));
  if (fn == "BETA") return T::Beta(b.high, b.low, i(0));
  if (fn == "CORREL") return T::Correl(b.high, b.low, i(0));
  if (fn == "VAR") return T::Var(b.close, i(0));
  if (fn == "STDDEV") return T::StdDev(b.close, i(0), p.at(1));
  if (fn == "SAR") return T::Sar(b.high, b.low, p.at(0), p.at(1));
  if (fn == "MIDPOINT") return T::MidPoint(b.close, i(0));
  if (fn == "MIDPRICE") return T::MidPrice(b.high, b.low, i(0));
  if (fn == "DX") return T::Dx(b.high, b.low, b.close, i(0));
  if (fn == "ADX") return T::Adx(b.high, b.low, b.close, i(0));
  if (fn == "PLUS_DI") return T::DirectionalIndicator(b.high, b.low, b.close, i(0), true);
  if (fn == "MINUS_DI") return T::DirectionalIndicator(b.high, b.low, b.close, i(0), false);
  if (fn == "PLUS_DM") return T::DirectionalMovement(b.high, b.low, i(0), true);
  if (fn == "MINUS_DM") return T::DirectionalMovement(b.high, b.low, i(0), false);
  ADD_FAILURE() << "unknown function " << fn;
  return {};
}

TEST(TalibCompatOperators, MatchTheFixturesBitForBit) {
  const std::string dir = std::string(VN_TEST_DATA_DIR) + "/talib_compat/";
  const CsvTable cases = ReadCsvTable(dir + "cases.csv");
  ASSERT_EQ(cases.rows.size(), 30u);
  for (const auto& c : cases.rows) {
    const std::string file = c[0], fn = c[1], params = c.size() > 2 ? c[2] : "";
    const CsvTable expected = ReadCsvTable(dir + file);
    for (size_t col = 1; col < expected.header.size(); ++col) {
      const std::string& variant = expected.header[col];
      const V want = expected.Doubles(variant);
      const V got = Vec(RunCase(fn, Load(variant, want.size()), Params(params)));
      ASSERT_EQ(got.size(), want.size()) << file << " " << variant;
      int mismatches = 0;
      for (size_t r = 0; r < want.size(); ++r)
        if (!SameValue(got[r], want[r]) && ++mismatches <= 3)
          ADD_FAILURE() << file << " " << variant << " row " << r << ": " << got[r] << " vs " << want[r];
    }
  }
}

TEST(TalibCompatOperators, DegenerateParametersGiveAllNaN) {
  const Bars b = Load("base", 10);
  auto allNaN = [](const DoubleArray& a, size_t n) {
    if (static_cast<size_t>(a.Size()) != n) return false;
    for (double v : a)
      if (!std::isnan(v)) return false;
    return true;
  };
  const std::vector<std::pair<const char*, std::function<DoubleArray()>>> cases = {
      {"AdOsc 0", [&] { return T::AdOsc(b.high, b.low, b.close, b.volume, 0, 10); }},
      {"AdOsc 3/11", [&] { return T::AdOsc(b.high, b.low, b.close, b.volume, 3, 11); }},
      {"Beta n", [&] { return T::Beta(b.high, b.low, 10); }},
      {"Beta 0", [&] { return T::Beta(b.high, b.low, 0); }},
      {"Correl 11", [&] { return T::Correl(b.high, b.low, 11); }},
      {"Var -1", [&] { return T::Var(b.close, -1); }},
      {"StdDev 11", [&] { return T::StdDev(b.close, 11, 1.0); }},
      {"MidPoint 1", [&] { return T::MidPoint(b.close, 1); }},
      {"MidPrice 11", [&] { return T::MidPrice(b.high, b.low, 11); }},
      {"Dx 10", [&] { return T::Dx(b.high, b.low, b.close, 10); }},
      {"Adx 6", [&] { return T::Adx(b.high, b.low, b.close, 6); }},
      {"Di 10", [&] { return T::DirectionalIndicator(b.high, b.low, b.close, 10, true); }},
      {"Dm 0", [&] { return T::DirectionalMovement(b.high, b.low, 0, true); }},
      {"Dm 11", [&] { return T::DirectionalMovement(b.high, b.low, 11, false); }},
      // Saturated literals reach the routines as int32 max: nothing may overflow or cost anything.
      {"Adx max", [&] { return T::Adx(b.high, b.low, b.close, 2147483647); }},
      {"AdOsc max", [&] { return T::AdOsc(b.high, b.low, b.close, b.volume, 2147483647, 2147483647); }},
      {"Beta max", [&] { return T::Beta(b.high, b.low, 2147483647); }},
      {"Dm max", [&] { return T::DirectionalMovement(b.high, b.low, 2147483647, true); }},
      {"MidPoint max", [&] { return T::MidPoint(b.close, 2147483647); }},
  };
  for (const auto& [name, fn] : cases) EXPECT_TRUE(allNaN(fn(), 10)) << name;
  EXPECT_EQ(T::Ad({}, {}, {}, {}).Size(), 0);
  EXPECT_EQ(T::Sar(V{1.0}, V{0.5}, 0.02, 0.2).Size(), 1);
  EXPECT_TRUE(std::isnan(T::Sar(V{1.0}, V{0.5}, 0.02, 0.2)[0]));
}

TEST(TalibCompatOperators, EdgeRowsAndRules) {
  // Ad: a flat bar repeats the previous value; a NaN volume on a counted bar is NaN for good.
  ExpectSameDoubles(Vec(T::Ad(V{2, 2, 2}, V{2, 2, 2}, V{2, 2, 2}, V{5, 5, 5})), {0, 0, 0});
  ExpectSameDoubles(Vec(T::Ad(V{3, 3, 3, 3}, V{1, 1, 1, 1}, V{3, 3, 3, 3}, V{1, kNaN, 1, 1})), {1, kNaN, kNaN, kNaN});
  // AdOsc 3/10: the first value on row 9.
  const Bars b = Load("base", 10);
  const V osc = Vec(T::AdOsc(b.high, b.low, b.close, b.volume, 3, 10));
  for (int r = 0; r < 9; ++r) EXPECT_TRUE(std::isnan(osc[static_cast<size_t>(r)]));
  EXPECT_FALSE(std::isnan(osc[9]));
  // Beta 5 on 6 rows: only row 5; a zero price makes the next return 0, not infinite.
  const V beta = Vec(T::Beta(V{1, 2, 0, 3, 4, 5}, V{1, 2, 3, 4, 5, 6}, 5));
  for (int r = 0; r < 5; ++r) EXPECT_TRUE(std::isnan(beta[static_cast<size_t>(r)]));
  EXPECT_TRUE(std::isfinite(beta[5]));
  // Correl against a constant: zero variance gives 0, not NaN.
  ExpectSameDoubles(Vec(T::Correl(V{1, 1, 1, 1}, V{1, 2, 4, 3}, 3)), {kNaN, kNaN, 0, 0});
  // Var 1 is the rounding error of x * x (one fused step); StdDev turns it into 0.
  const double x = 0.1;
  EXPECT_EQ(T::Var(V{x}, 1)[0], std::fma(-x, x, x * x));
  EXPECT_EQ(T::StdDev(V{x}, 1, 1.0)[0], 0.0);
  // Sar: acceleration above the maximum acts as the maximum; two rows give row 1 only.
  const Bars s = Load("base", 60);
  ExpectSameDoubles(Vec(T::Sar(s.high, s.low, 0.3, 0.2)), Vec(T::Sar(s.high, s.low, 0.2, 0.2)));
  const V sar2 = Vec(T::Sar(V{2, 3}, V{1, 2}, 0.02, 0.2));
  EXPECT_TRUE(std::isnan(sar2[0]));
  EXPECT_EQ(sar2[1], 1.0);
  // MidPoint 3 of [1, 5, 2, 4].
  ExpectSameDoubles(Vec(T::MidPoint(V{1, 5, 2, 4}, 3)), {kNaN, kNaN, 3, 3.5});
  // DirectionalMovement: period 1 is the one-period DM from row 1; period 3 seeds with dm(1) + dm(2).
  const V h{10, 12, 13, 12, 15}, l{9, 10, 12, 11, 13};
  ExpectSameDoubles(Vec(T::DirectionalMovement(h, l, 1, true)), {kNaN, 2, 1, 0, 3});
  ExpectSameDoubles(Vec(T::DirectionalMovement(h, l, 3, true)), {kNaN, kNaN, 3, 3 - 3.0 / 3 + 0, 2 - 2.0 / 3 + 3});
  // Dx where P + M = 0 is 0: no movement at all.
  ExpectSameDoubles(Vec(T::Dx(V{5, 5, 5, 5}, V{4, 4, 4, 4}, V{4.5, 4.5, 4.5, 4.5}, 2)), {kNaN, kNaN, 0, 0});
}

TEST(TalibCompatOperators, NaNRulesOfTheWindowsAndIndicators) {
  // The window's oldest row NaN: NaN; a NaN later in the window is passed over (a TA-Lib rescan).
  ExpectSameDoubles(Vec(T::MidPoint(V{kNaN, 4, 2, kNaN, 8, 6}, 3)), {kNaN, kNaN, kNaN, 3, 5, kNaN});
  ExpectSameDoubles(Vec(T::MidPrice(V{5, kNaN, 7, 6}, V{1, 2, kNaN, 3}, 2)), {kNaN, 3, kNaN, kNaN});
  ExpectSameDoubles(Vec(T::MidPrice(V{5, 9, 7, 6}, V{1, 2, kNaN, 3}, 2)), {kNaN, 5, 5.5, kNaN});
  // Signed zeros: the oldest of equal extremes wins, as the rescan keeps it.
  EXPECT_TRUE(std::signbit(T::MidPoint(V{-0.0, 0.0}, 2)[1]));
  // An infinite DI inside the ADX seed makes the whole ADX NaN; a NaN DI row later is skipped.
  const V h{1, 2, 3, kInf, 5, 6, 7, 8}, l{0, 1, 2, 3, 4, 5, 6, 7}, c{0.5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5};
  const V adx = Vec(T::Adx(h, l, c, 2));
  for (double v : adx) EXPECT_TRUE(std::isnan(v));
  // OnePeriodDm and TrueRange with NaN: 0 movement, NaN range.
  const V hn{1, kNaN}, ln{0, 0}, cn{0.5, 0.5};
  EXPECT_EQ(T::OnePeriodDm(hn, ln, 1).first, 0.0);
  EXPECT_EQ(T::OnePeriodDm(hn, ln, 1).second, 0.0);
  EXPECT_TRUE(std::isnan(T::TrueRange(hn, ln, cn, 1)));
}

TEST(TalibCompatOperators, InputsOfDifferentLengthsAreRefused) {
  const V a{1, 2, 3}, b{1, 2};
  ExpectError([&] { T::Correl(a, b, 2); }, ErrorKind::InvalidArgument, "Correl inputs must all have the same length.");
  ExpectError([&] { T::Ad(a, a, a, b); }, ErrorKind::InvalidArgument, "Ad inputs must all have the same length.");
  ExpectError([&] { T::Adx(a, b, a, 2); }, ErrorKind::InvalidArgument, "Adx inputs must all have the same length.");
  ExpectError([&] { T::DirectionalMovement(a, b, 2, true); }, ErrorKind::InvalidArgument,
              "DirectionalMovement inputs must all have the same length.");
}

}  // namespace
}  // namespace vantor
