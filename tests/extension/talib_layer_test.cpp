// Behaviour of the TA-Lib-compatible layer outside the reference tables: TA-Lib's out-of-buffer cases
// given their defined result, start indexes above 0, missing arrays, huge periods, the return-code
// mapping and concurrent use.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "extension/talib/ta_layer.h"

namespace vantor::talib {
namespace {

// Repeatable random walk: a 64-bit linear congruential generator with a fixed seed, so each call
// takes the same steps and two walks with different starts run in parallel, a constant distance
// apart up to rounding.
std::vector<double> Walk(int n, double start = 100.0) {
  std::vector<double> v(n);
  uint64_t s = 12345;
  double x = start;
  for (int i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // The top 31 bits modulo 201 give 0 to 200. The cast to a signed type comes before the
    // subtraction, or values below 100 would wrap; steps end up between -1.00 and 1.00.
    x += static_cast<double>(static_cast<int64_t>(s >> 33) % 201 - 100) / 100.0;
    v[i] = x;
  }
  return v;
}

TEST(TalibLayer, MacdWithSignalOneHasTheSignalEqualToTheLine) {
  const int n = 200;
  const std::vector<double> x = Walk(n);
  std::vector<double> m1(n), s1(n), h1(n), m9(n), s9(n), h9(n);
  int beg1, nb1, beg9, nb9;
  ASSERT_EQ(TA_MACD(0, n - 1, x.data(), 12, 26, 1, &beg1, &nb1, m1.data(), s1.data(), h1.data()), TA_SUCCESS);
  // With signal 9 the output needs 8 more rows, so it starts at row 33 instead of 25, and row k
  // here lines up with row k + 8 of the first run.
  ASSERT_EQ(TA_MACD(0, n - 1, x.data(), 12, 26, 9, &beg9, &nb9, m9.data(), s9.data(), h9.data()), TA_SUCCESS);
  // The reported lookback keeps TA-Lib 0.6's value; the values start where an EMA of period 1 puts them.
  EXPECT_EQ(TA_MACD_Lookback(12, 26, 1), 24);
  // A slow EMA of 26 has its first value at row 25, one past the 24 that the lookback function
  // reports.
  EXPECT_EQ(beg1, 25);
  EXPECT_EQ(nb1, n - 25);
  for (int k = 0; k < nb1; ++k) {
    // An EMA of period 1 has the factor 2 / (1 + 1) = 1 and so copies its input, which makes exact
    // equality the right check and the histogram exactly 0.
    EXPECT_EQ(s1[k], m1[k]);
    EXPECT_EQ(h1[k], 0.0);
  }
  // The MACD line itself does not depend on the signal period.
  for (int k = 0; k < nb9; ++k) EXPECT_EQ(m9[k], m1[k + beg9 - beg1]);
}

TEST(TalibLayer, TrixWithPeriodOneIsTheOneRowRateOfChange) {
  std::vector<double> x = {100.0, 101.0, 0.0, 5.0, 4.0, std::nan("")};
  const int n = static_cast<int>(x.size());
  // The -1.0 marks slots that no output reaches: five values are due, so out[5] must keep it.
  std::vector<double> out(n, -1.0);
  int beg, nb;
  // Three EMA lookbacks of -1 for the refused period plus one row for the rate of change come to
  // -2, yet the call itself succeeds and starts at row 1.
  EXPECT_EQ(TA_TRIX_Lookback(1), -2);
  ASSERT_EQ(TA_TRIX(0, n - 1, x.data(), 1, &beg, &nb, out.data()), TA_SUCCESS);
  EXPECT_EQ(beg, 1);
  EXPECT_EQ(nb, n - 1);
  // Spelled as ratio, minus 1, times 100, since the comparison is exact and another order could
  // round differently.
  EXPECT_EQ(out[0], ((101.0 / 100.0) - 1.0) * 100.0);
  EXPECT_EQ(out[1], ((0.0 / 101.0) - 1.0) * 100.0);
  EXPECT_EQ(out[2], 0.0);  // the divisor is 0
  EXPECT_EQ(out[3], ((4.0 / 5.0) - 1.0) * 100.0);
  EXPECT_TRUE(std::isnan(out[4]));
  EXPECT_EQ(out[5], -1.0);
}

// A start index above 0 gives the rows from there of the whole-series run and writes nothing more.
TEST(TalibLayer, StartIndexDropsEarlierRows) {
  const int n = 120;
  const std::vector<double> x = Walk(n);
  struct Case {
    int start;
    int wantBeg;
  };
  // Start 5 lies before RSI's first value and is moved up to 14; 14 is the boundary itself; 119 is
  // the last row and leaves one value.
  for (const Case c : {Case{5, 14}, Case{14, 14}, Case{60, 60}, Case{119, 119}}) {
    SCOPED_TRACE(c.start);
    std::vector<double> full(n), part(n, -7.0);
    int fb, fn, pb, pn;
    ASSERT_EQ(TA_RSI(0, n - 1, x.data(), 14, &fb, &fn, full.data()), TA_SUCCESS);
    ASSERT_EQ(TA_RSI(c.start, n - 1, x.data(), 14, &pb, &pn, part.data()), TA_SUCCESS);
    EXPECT_EQ(pb, c.wantBeg);
    EXPECT_EQ(pn, n - c.wantBeg);
    // For start 60, part[0] is full[60 - 14], or full[46]. RSI carries its averages forward from
    // row to row, so the match holds only if rows before the start still feed them.
    for (int k = 0; k < pn; ++k) EXPECT_EQ(part[k], full[k + pb - fb]);
    for (int k = pn; k < n; ++k) EXPECT_EQ(part[k], -7.0);
  }
  // Three outputs through the same path.
  std::vector<double> u(n), m(n), l(n), u2(n), m2(n), l2(n);
  int fb, fn, pb, pn;
  // An EMA middle band also depends on all earlier rows, so a run that began its average near row
  // 50 would differ from the full one.
  ASSERT_EQ(TA_BBANDS(0, n - 1, x.data(), 5, 2.0, 2.0, TA_MAType_EMA, &fb, &fn, u.data(), m.data(), l.data()),
            TA_SUCCESS);
  ASSERT_EQ(TA_BBANDS(50, n - 1, x.data(), 5, 2.0, 2.0, TA_MAType_EMA, &pb, &pn, u2.data(), m2.data(), l2.data()),
            TA_SUCCESS);
  EXPECT_EQ(pb, 50);
  EXPECT_EQ(pn, n - 50);
  for (int k = 0; k < pn; ++k) {
    EXPECT_EQ(u2[k], u[k + 50 - fb]);
    EXPECT_EQ(m2[k], m[k + 50 - fb]);
    EXPECT_EQ(l2[k], l[k + 50 - fb]);
  }
}

// STOCH's smoothing equals the MA dispatcher applied to its raw %K, for the one-pass simple-average
// form and for the others alike, a NaN bar included.
TEST(TalibLayer, StochSmoothsItsRawKWithTheMovingAverages) {
  const int n = 300;
  std::vector<double> high = Walk(n, 101.0), low = Walk(n, 99.0), close = Walk(n, 100.0);
  for (int i = 0; i < n; ++i) {
    if (high[i] < low[i]) std::swap(high[i], low[i]);
  }
  high[150] = std::nan("");
  struct Case {
    int fastK, slowK;
    TA_MAType typeK;
    int slowD;
    TA_MAType typeD;
  };
  for (const Case c : {Case{5, 1, TA_MAType_SMA, 3, TA_MAType_SMA}, Case{5, 3, TA_MAType_SMA, 1, TA_MAType_EMA},
                       Case{9, 4, TA_MAType_SMA, 4, TA_MAType_SMA}, Case{3, 2, TA_MAType_SMA, 5, TA_MAType_WMA},
                       Case{7, 3, TA_MAType_TRIMA, 2, TA_MAType_SMA}}) {
    SCOPED_TRACE(c.fastK * 100 + c.slowK * 10 + c.slowD);
    std::vector<double> raw(n), rawD(n), smoothK(n), smoothD(n), k(n), d(n);
    int rb, rn, kb, kn, db, dn, sb, sn;
    // Smoothing periods of 1 leave %K as it is, so this run yields the raw series to smooth by
    // hand below.
    ASSERT_EQ(TA_STOCH(0, n - 1, high.data(), low.data(), close.data(), c.fastK, 1, TA_MAType_SMA, 1, TA_MAType_SMA,
                       &rb, &rn, raw.data(), rawD.data()),
              TA_SUCCESS);
    // raw is compact: its slot 0 is bar rb. The indexes passed to TA_MA and the starts it returns
    // therefore count within raw, and db counts within smoothK.
    ASSERT_EQ(TA_MA(0, rn - 1, raw.data(), c.slowK, c.typeK, &kb, &kn, smoothK.data()), TA_SUCCESS);
    ASSERT_EQ(TA_MA(0, kn - 1, smoothK.data(), c.slowD, c.typeD, &db, &dn, smoothD.data()), TA_SUCCESS);
    ASSERT_EQ(TA_STOCH(0, n - 1, high.data(), low.data(), close.data(), c.fastK, c.slowK, c.typeK, c.slowD, c.typeD,
                       &sb, &sn, k.data(), d.data()),
              TA_SUCCESS);
    // The three offsets add up to a bar index: for 9, 4, 4 with simple averages 8 + 3 + 3 = 14.
    EXPECT_EQ(sb, rb + kb + db);
    ASSERT_EQ(sn, dn);
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (int i = 0; i < sn; ++i) {
      // Both outputs begin where %D does, so %K drops its first db values while %D needs no shift.
      EXPECT_TRUE(same(k[i], smoothK[i + db])) << i;
      EXPECT_TRUE(same(d[i], smoothD[i])) << i;
    }
  }
}

TEST(TalibLayer, IndexesAreCheckedBeforeArraysAndArraysBeforeParameters) {
  const std::vector<double> x = Walk(10);
  std::vector<double> out(10);
  int beg, nb;
  // Null arrays and a period of 0 are wrong too, so the code returned shows that the index check
  // comes first.
  EXPECT_EQ(TA_RSI(-1, 9, nullptr, 0, &beg, &nb, nullptr), TA_OUT_OF_RANGE_START_INDEX);
  EXPECT_EQ(TA_RSI(5, 4, nullptr, 0, &beg, &nb, nullptr), TA_OUT_OF_RANGE_END_INDEX);
  EXPECT_EQ(TA_RSI(0, -1, x.data(), 14, &beg, &nb, out.data()), TA_OUT_OF_RANGE_END_INDEX);
  // A row count beyond int is refused before anything is read.
  EXPECT_EQ(TA_RSI(0, INT_MAX, x.data(), 14, &beg, &nb, out.data()), TA_OUT_OF_RANGE_END_INDEX);
  EXPECT_EQ(TA_RSI(0, 9, nullptr, 14, &beg, &nb, out.data()), TA_BAD_PARAM);
  EXPECT_EQ(TA_RSI(0, 9, x.data(), 14, &beg, &nb, nullptr), TA_BAD_PARAM);
  EXPECT_EQ(TA_STOCH(0, 9, x.data(), nullptr, x.data(), 5, 3, TA_MAType_SMA, 3, TA_MAType_SMA, &beg, &nb,
                     out.data(), out.data()),
            TA_BAD_PARAM);
  EXPECT_EQ(TA_MACD(0, 9, x.data(), 12, 26, 9, &beg, &nb, out.data(), nullptr, out.data()), TA_BAD_PARAM);
}

// Periods up to TA-Lib's limit over few rows cost nothing and give no output; saturated literals are
// rejected like any period above the limit.
TEST(TalibLayer, HugePeriodsAreCheapAndBoundedByTheLimit) {
  const int n = 1000;
  const std::vector<double> x = Walk(n);
  std::vector<double> a(n, -7.0), b(n, -7.0), c(n, -7.0);
  int beg = -1, nb = -1;
  // The call is evaluated as the argument, so beg and nb already hold its results when the body
  // reads them. The -7.0 shows that nothing was written to the first slot.
  auto expectEmpty = [&](TA_RetCode rc) {
    EXPECT_EQ(rc, TA_SUCCESS);
    EXPECT_EQ(beg, 0);
    EXPECT_EQ(nb, 0);
    EXPECT_EQ(a[0], -7.0);
    EXPECT_EQ(b[0], -7.0);
    EXPECT_EQ(c[0], -7.0);
  };
  const int big = 100000;
  expectEmpty(TA_CCI(0, n - 1, x.data(), x.data(), x.data(), big, &beg, &nb, a.data()));
  expectEmpty(TA_MFI(0, n - 1, x.data(), x.data(), x.data(), x.data(), big, &beg, &nb, a.data()));
  expectEmpty(TA_LINEARREG(0, n - 1, x.data(), big, &beg, &nb, a.data()));
  expectEmpty(TA_TSF(0, n - 1, x.data(), big, &beg, &nb, a.data()));
  expectEmpty(TA_STOCH(0, n - 1, x.data(), x.data(), x.data(), big, big, TA_MAType_T3, big, TA_MAType_TEMA, &beg,
                       &nb, a.data(), b.data()));
  expectEmpty(TA_BBANDS(0, n - 1, x.data(), big, 2.0, 2.0, TA_MAType_MAMA, &beg, &nb, a.data(), b.data(), c.data()));
  expectEmpty(TA_APO(0, n - 1, x.data(), big, 2, TA_MAType_KAMA, &beg, &nb, a.data()));
  expectEmpty(TA_MA(0, n - 1, x.data(), big, TA_MAType_T3, &beg, &nb, a.data()));
  expectEmpty(TA_TRIX(0, n - 1, x.data(), big, &beg, &nb, a.data()));
  expectEmpty(TA_MACD(0, n - 1, x.data(), big, big, big, &beg, &nb, a.data(), b.data(), c.data()));
  expectEmpty(TA_AROON(0, n - 1, x.data(), x.data(), big, &beg, &nb, a.data(), b.data()));
  EXPECT_EQ(TA_RSI(0, n - 1, x.data(), INT_MAX, &beg, &nb, a.data()), TA_BAD_PARAM);
  EXPECT_EQ(TA_RSI_Lookback(INT_MAX), -1);
  EXPECT_EQ(TA_LINEARREG_Lookback(big), big - 1);
  // T3 chains six EMAs, each needing period - 1 rows: 6 * 99999 = 599994.
  EXPECT_EQ(TA_MA_Lookback(big, TA_MAType_T3), 6 * (big - 1));
  EXPECT_EQ(TA_STOCH_Lookback(big, big, TA_MAType_T3, big, TA_MAType_T3), (big - 1) + 12 * (big - 1));
}

// The regression constants stay exact where 32-bit products would overflow (p >= 1025).
TEST(TalibLayer, RegressionOverLongPeriodsIsExactOnALine) {
  // p * (p - 1) * (2p - 1) is 2144338944 for 1024 and 2150630400 for 1025, which is past the
  // 32-bit limit of 2147483647.
  const int p = 3000;
  const int n = p + 5;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = 2.0 * i + 1.0;
  std::vector<double> slope(n), value(n);
  int beg, nb;
  ASSERT_EQ(TA_LINEARREG_SLOPE(0, n - 1, x.data(), p, &beg, &nb, slope.data()), TA_SUCCESS);
  ASSERT_EQ(nb, n - (p - 1));
  ASSERT_EQ(TA_LINEARREG(0, n - 1, x.data(), p, &beg, &nb, value.data()), TA_SUCCESS);
  for (int k = 0; k < nb; ++k) {
    EXPECT_NEAR(slope[k], 2.0, 1e-9);
    // On a straight line the fit ends at the window's last point, so output k equals x[k + p - 1].
    EXPECT_NEAR(value[k], x[k + p - 1], 1e-6);
  }
}

TEST(TalibLayer, ReturnCodesMapByMeaning) {
  struct Case {
    TA_RetCode code;
    TalibRetCode member;
    const char* name;
  };
  // Both index errors share one member, and a code without a case of its own, such as 77, becomes
  // InternalError.
  for (const Case& c : {Case{TA_SUCCESS, TalibRetCode::Success, "Success"},
                        Case{TA_BAD_PARAM, TalibRetCode::BadParam, "BadParam"},
                        Case{TA_OUT_OF_RANGE_START_INDEX, TalibRetCode::OutOfRangeParam, "OutOfRangeParam"},
                        Case{TA_OUT_OF_RANGE_END_INDEX, TalibRetCode::OutOfRangeParam, "OutOfRangeParam"},
                        Case{TA_ALLOC_ERR, TalibRetCode::AllocError, "AllocError"},
                        Case{TA_NOT_SUPPORTED, TalibRetCode::NotSupported, "NotSupported"},
                        Case{TA_INTERNAL_ERROR, TalibRetCode::InternalError, "InternalError"},
                        Case{static_cast<TA_RetCode>(77), TalibRetCode::InternalError, "InternalError"}}) {
    SCOPED_TRACE(static_cast<int>(c.code));
    EXPECT_EQ(ToTalibRetCode(c.code), c.member);
    EXPECT_EQ(TalibRetCodeName(c.member), c.name);
  }
  // The C numbers themselves.
  EXPECT_EQ(static_cast<int>(TA_BAD_PARAM), 2);
  EXPECT_EQ(static_cast<int>(TA_OUT_OF_RANGE_END_INDEX), 13);
}

// Concurrent calls share nothing but the scratch pool and give the sequential result.
TEST(TalibLayer, ConcurrentCallsGiveTheSequentialResult) {
  const int n = 5000;
  const std::vector<double> x = Walk(n);
  auto run = [&] {
    std::vector<double> k(n), d(n), osc(n);
    int beg, nb;
    TA_STOCH(0, n - 1, x.data(), x.data(), x.data(), 14, 3, TA_MAType_WMA, 3, TA_MAType_EMA, &beg, &nb, k.data(),
             d.data());
    TA_CCI(0, n - 1, x.data(), x.data(), x.data(), 20, &beg, &nb, osc.data());
    k.insert(k.end(), osc.begin(), osc.end());
    return k;
  };
  const std::vector<double> want = run();
  // Sized before the threads start, so each writes its own element and nothing moves; the joins
  // come before got is read.
  std::vector<std::vector<double>> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = run(); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace vantor::talib
