/*
 * Replays recorded cases from CSV files through the date metrics and the two neutralisation
 * routines. Each row carries its inputs, settings and expected outputs; list cells are separated
 * by semicolons inside comma-separated columns. The code under test changes the bucket in place,
 * so the bucket itself is compared afterwards, and numbers must match exactly, with no tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/ic_date_metrics.h"
#include "analysis/industry_neutralization_math.h"

namespace vantor {
namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  // std::getline reports no empty field after a final separator, so "a,b," would give two fields.
  // Adding the third keeps column indexes valid when a row ends in an empty cell.
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

std::vector<double> Numbers(const std::string& s) {
  std::vector<double> v;
  // An empty cell means an empty list; "1;;2" on the other hand holds a middle 0, because strtod
  // returns 0 for empty text.
  if (s.empty()) return v;
  for (const auto& t : Split(s, ';')) v.push_back(std::strtod(t.c_str(), nullptr));
  return v;
}

std::vector<std::vector<std::string>> ReadRows(const char* file) {
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/ic/" + file);
  EXPECT_TRUE(in.good()) << file;
  std::string line;
  // The first line is read and dropped, so it must be a header.
  std::getline(in, line);
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line))
    if (!line.empty()) rows.push_back(Split(line, ','));
  return rows;
}

// Equal bits, or both NaN.
void ExpectSame(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << what << "[" << i << "]";
    } else {
      EXPECT_EQ(got[i], want[i]) << what << "[" << i << "]";
    }
  }
}

TEST(IcFixtures, DateMetrics) {
  auto rows = ReadRows("date_metrics.csv");
  // Without a minimum row count, a missing or empty file would leave the loop with nothing to
  // check.
  ASSERT_GT(rows.size(), 10u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    IcDateBucket b;
    b.Factor = Numbers(r[1]);
    b.Label = Numbers(r[2]);
    const int32_t Q = std::atoi(r[3].c_str());
    FactorNormalizeMethod method = r[4] == "standard" ? FactorNormalizeMethod::Standard
                                   : r[4] == "robust" ? FactorNormalizeMethod::Robust
                                                      : FactorNormalizeMethod::None;
    std::vector<double> gr(Q), gi(Q);
    IcDateMetrics m = IcDateMetricsMath::ComputeCore(b, Q, method, std::strtod(r[5].c_str(), nullptr), gr, gi);
    // Column 6 holds the factor after normalisation, not a repeat of the input in column 1.
    ExpectSame(b.Factor, Numbers(r[6]), "factor");
    ExpectSame({m.Ic, m.RankIc, m.Benchmark, m.FactorReturn, m.ExcessReturn}, Numbers(r[7]), "metrics");
    ExpectSame(gr, Numbers(r[8]), "group returns");
    ExpectSame(gi, Numbers(r[9]), "group ics");
    EXPECT_EQ(m.CrossSectionCount, static_cast<int32_t>(b.Label.size()));
  }
}

TEST(IcFixtures, Neutralization) {
  auto rows = ReadRows("neutralization.csv");
  ASSERT_GT(rows.size(), 5u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0]);
    std::vector<IcDateBucket> buckets(1);
    IcDateBucket& b = buckets[0];
    b.Industry = Numbers(r[2]);
    b.Size = Numbers(r[3]);
    b.Factor = Numbers(r[4]);
    b.Label = Numbers(r[5]);
    const bool labels = r[6] == "1", log = r[7] == "1";
    // Column 1 picks the routine: "1" removes industry means, anything else runs the regression on
    // industry and size, the one that also takes the log flag.
    if (r[1] == "1") IndustryNeutralizationMath::NeutralizeByIndustry(buckets, labels);
    else IndustrySizeRegressionNeutralizationMath::Neutralize(buckets, labels, log);
    ExpectSame(b.Factor, Numbers(r[8]), "factor");
    ExpectSame(b.Label, Numbers(r[9]), "label");
  }
}

}  // namespace
}  // namespace vantor
