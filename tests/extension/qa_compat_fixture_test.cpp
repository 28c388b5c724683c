// The Qa-compatible kernels against tests/data/qa (gen_qa_fixtures.py: pandas 1.5.3 where nothing is
// fused, an exactly rounded fma transcription where the kernels fuse, numpy and scipy cross-checks),
// bit for bit: the sign of a zero and the last bit of every value included.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "extension/qa_compat_math.h"

namespace vantor {
namespace {

using Q = QaCompatMath;

// A fixture file held by column. The header order is kept apart in names because the map sorts its
// keys; the test walks names, so failures come in file order.
struct Table {
  std::vector<std::string> names;
  std::map<std::string, std::vector<double>> columns;
};

// Reads a header line and then numeric rows, matching cells to names by position. A missing file
// records a failure and yields an empty table instead of stopping, so callers must cope with one:
// the fixture test asserts that names is not empty. Surplus cells are dropped, and a short row
// leaves the later columns shorter, which shows up in the length comparison.
Table ReadCsv(const std::string& file) {
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/qa/" + file);
  EXPECT_TRUE(in.good()) << "missing fixture " << file;
  Table t;
  std::string line;
  if (!std::getline(in, line)) return t;
  std::stringstream header(line);
  for (std::string name; std::getline(header, name, ',');) t.names.push_back(name);
  while (std::getline(in, line)) {
    std::stringstream row(line);
    size_t c = 0;
    for (std::string cell; std::getline(row, cell, ',') && c < t.names.size(); ++c)
      t.columns[t.names[c]].push_back(std::strtod(cell.c_str(), nullptr));
  }
  return t;
}

// Read on first use and kept for the whole run, since each kernel call on each column asks for it
// again. Callers get a reference into the static table and must not expect a fresh copy.
const Table& Inputs() {
  static const Table t = ReadCsv("inputs.csv");
  return t;
}

DoubleArray Raw(const std::string& name) { return DoubleArray::FromVector(Inputs().columns.at(name)); }

// The single-series kernels expect infinities to be NaN already, so they get this form. The
// covariance and correlation cases pass Raw instead, because the pairwise kernels clean both sides
// themselves.
DoubleArray Normalised(const std::string& name) {
  const DoubleArray raw = Raw(name);
  return Q::MaterializeNormalizedRollingSeries(FactorSeries::From(raw), raw.Size());
}

// A column key "<series>_w5_m1_d1": the series and its numbered parameters by letter.
struct Key {
  std::string series;
  std::map<char, double> p;
  // Throws std::out_of_range when the key lacks the letter, so a kernel that needs a parameter the
  // column name does not carry fails loudly instead of running with 0.
  int32_t Int(char c) const { return static_cast<int32_t>(p.at(c)); }
};

// Splits at underscores, so a series name cannot contain one. "x_w5_m1_d1" gives series "x" and p
// = {w: 5, m: 1, d: 1}; the first character of a part is its letter and the rest is parsed as a
// double, which lets q and a hold fractions.
Key ParseKey(const std::string& name) {
  Key k;
  std::stringstream s(name);
  std::getline(s, k.series, '_');
  for (std::string part; std::getline(s, part, '_');) k.p[part[0]] = std::strtod(part.c_str() + 1, nullptr);
  return k;
}

// Comparing with == would accept 0.0 for -0.0, so the bytes are compared. NaN is matched first
// because its sign and payload bits carry no meaning here.
bool SameBits(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

using Kernel = std::function<DoubleArray(const Key&)>;

// Applies fn to each row's window [max(0, i - w + 1), i] of the normalised series (w 0: expanding).
DoubleArray PerWindow(const Key& k, const std::function<double(std::vector<double>&)>& fn) {
  const DoubleArray x = Normalised(k.series);
  const int32_t w = k.Int('w');
  std::vector<double> out, win;
  for (int32_t i = 0; i < x.Size(); ++i) {
    // With w = 5, row 2 starts at 0 because 2 - 5 + 1 is negative, and row 6 starts at 2.
    // Refilling win for each row also means fn may reorder it without affecting the next row.
    win.assign(x.Data() + (w <= 0 || i - w + 1 < 0 ? 0 : i - w + 1), x.Data() + i + 1);
    out.push_back(fn(win));
  }
  return DoubleArray::FromVector(std::move(out));
}

struct FixtureCase {
  const char* file;
  Kernel kernel;
};

// The position in this list is the test parameter and part of the test name. A function-local
// static is built on first call, so it is ready whenever the suite's range or a test asks for it.
const std::vector<FixtureCase>& Cases() {
  static const std::vector<FixtureCase> cases = {
      {"sum.csv", [](const Key& k) { return Q::RollingSumLikePandas(Normalised(k.series), k.Int('w'), k.Int('m')); }},
      {"mean.csv",
       [](const Key& k) { return Q::RollingMeanLikePandas(Normalised(k.series), k.Int('w'), k.Int('m')); }},
      {"var.csv",
       [](const Key& k) {
         return Q::RollingVarLikePandas(Normalised(k.series), k.Int('w'), k.Int('m'), k.Int('d'));
       }},
      {"std.csv",
       [](const Key& k) {
         // The same file is checked along two paths: the root taken over a finished variance
         // series here, and the direct rolling routine in the next entry. Both must give the same
         // bits.
         return Q::StdFromVarianceLikePandas(
             Q::RollingVarLikePandas(Normalised(k.series), k.Int('w'), k.Int('m'), k.Int('d')));
       }},
      {"std.csv",
       [](const Key& k) { return Q::RollingStdLikePandas(Normalised(k.series), k.Int('w'), k.Int('m'), k.Int('d')); }},
      {"cov.csv",
       [](const Key& k) { return Q::RollingCovLikePandas(Raw("x"), Raw("y"), k.Int('w'), k.Int('m'), k.Int('d')); }},
      {"corr.csv",
       [](const Key& k) {
         return Q::RollingCorrLikePandas(Raw("x"), Raw("y"), k.Int('w'), k.Int('m'), k.Int('d'));
       }},
      {"ewm.csv",
       [](const Key& k) {
         // A column carries either a, a fractional alpha, or s, an integer span; the presence of a
         // decides which entry point runs.
         return k.p.count('a') ? Q::EwmAdjustTrue(Normalised(k.series), k.p.at('a'))
                               : Q::EwmSpanAdjustTrue(Normalised(k.series), k.Int('s'));
       }},
      {"quantile.csv",
       [](const Key& k) {
         return PerWindow(k, [&k](std::vector<double>& w) {
           std::vector<double> obs;
           for (double v : w)
             if (!std::isnan(v)) obs.push_back(v);
           // Missing values are removed beforehand and the count passed is that of the remaining
           // ones. A window with none passes 0, for which the kernel returns NaN.
           return Q::QuantileLinear(obs, static_cast<int32_t>(obs.size()), k.p.at('q'));
         });
       }},
      {"argmax.csv",
       [](const Key& k) { return PerWindow(k, [](std::vector<double>& w) { return double(Q::ArgMaxLikeNumpy(w)); }); }},
      {"argmin.csv",
       [](const Key& k) { return PerWindow(k, [](std::vector<double>& w) { return double(Q::ArgMinLikeNumpy(w)); }); }},
      {"skew.csv", [](const Key& k) { return PerWindow(k, [](std::vector<double>& w) { return Q::SkewBias(w); }); }},
      {"kurt.csv",
       [](const Key& k) { return PerWindow(k, [](std::vector<double>& w) { return Q::KurtosisBias(w); }); }},
  };
  return cases;
}

class QaFixture : public ::testing::TestWithParam<size_t> {};

TEST_P(QaFixture, KernelMatchesEveryColumnBitForBit) {
  const FixtureCase& c = Cases()[GetParam()];
  const Table expected = ReadCsv(c.file);
  ASSERT_FALSE(expected.names.empty());
  for (const std::string& name : expected.names) {
    const std::vector<double>& want = expected.columns.at(name);
    const DoubleArray got = c.kernel(ParseKey(name));
    // Fatal on purpose: the loop below indexes got by the rows of want. The failure cap then
    // limits the output to three rows per column, while later columns are still checked.
    ASSERT_EQ(static_cast<size_t>(got.Size()), want.size()) << c.file << " " << name;
    int failures = 0;
    for (size_t i = 0; i < want.size() && failures < 3; ++i) {
      if (SameBits(got[static_cast<int32_t>(i)], want[i])) continue;
      ++failures;
      ADD_FAILURE() << c.file << " " << name << " row " << i << ": got " << got[static_cast<int32_t>(i)]
                    << " want " << want[i];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, QaFixture, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // The index keeps names unique, as std.csv occurs twice and gives std_3
                           // and std_4. The extension is cut because a dot is not allowed in a
                           // test name.
                           std::string f = Cases()[info.param].file;
                           return f.substr(0, f.find('.')) + "_" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace vantor
