/*
 * Replays expressions stored in a text file against one table of input columns and compares the
 * results bit for bit with the stored rows. The first test evaluates each line once through the
 * engine. The second compiles the same lines, records a sequential run, and then lets four threads
 * evaluate the shared compiled factors at the same time. Both read their files from the test data
 * directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qa_test_util.h"

namespace vantor {
namespace {

using namespace testing;

// An empty cell between two commas reads as 0, since strtod finds no number there, so a missing
// value has to be spelled nan.
std::vector<double> ParseValues(const std::string& text) {
  std::vector<double> out;
  std::stringstream ss(text);
  std::string cell;
  while (std::getline(ss, cell, ',')) out.push_back(std::strtod(cell.c_str(), nullptr));
  return out;
}

FactorDataPtr LoadInputs() {
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/qa/operators/inputs.csv");
  std::string header, line;
  std::getline(in, header);
  std::vector<std::string> names;
  std::stringstream hs(header);
  for (std::string name; std::getline(hs, name, ',');) names.push_back(name);
  std::vector<std::vector<double>> columns(names.size());
  while (std::getline(in, line)) {
    const std::vector<double> row = ParseValues(line);
    // Cells beyond the header's columns are dropped.
    for (size_t c = 0; c < names.size() && c < row.size(); ++c) columns[c].push_back(row[c]);
  }
  std::vector<std::pair<std::string, std::vector<double>>> named;
  for (size_t c = 0; c < names.size(); ++c) named.emplace_back(names[c], columns[c]);
  return Columns(named);
}

// Every case of the fixture: expression, tab, the expected rows (pandas, or the kernel transcribed
// with an exactly rounded fused multiply-add where it fuses).
TEST(QaFixtures, EveryOperatorMatchesItsOracleBitForBit) {
  const FactorDataPtr data = LoadInputs();
  ASSERT_EQ(data->Length(), 30);
  auto engine = QaEngine();
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/qa/operators/expected.txt");
  ASSERT_TRUE(in.good());
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string expression = line.substr(0, tab);
    SCOPED_TRACE(expression);
    std::vector<double> actual;
    try {
      actual = Eval(*engine, expression, data);
    } catch (const std::exception& e) {
      ADD_FAILURE() << expression << ": " << e.what();
      // A case that throws is reported and skipped, so one run shows all failing expressions; it
      // does not add to the count.
      continue;
    }
    ExpectSameBits(actual, ParseValues(line.substr(tab + 1)), expression);
    ++cases;
  }
  // Guards against a shortened fixture, which would otherwise pass with hardly any cases run.
  EXPECT_GE(cases, 100);
}

// One compiled operator serves every thread at once: concurrent evaluations give the sequential bits.
TEST(QaFixtures, ConcurrentEvaluationsAgree) {
  const FactorDataPtr data = LoadInputs();
  auto engine = QaEngine();
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/qa/operators/expected.txt");
  std::vector<CompiledFactorPtr> factors;
  for (std::string line; std::getline(in, line);) factors.push_back(engine->Compile(line.substr(0, line.find('\t'))));
  std::vector<std::vector<double>> sequential;
  for (const auto& f : factors) sequential.push_back(Values(f->Evaluate(data)));
  // One slot per thread, created before the threads start, so each thread appends to its own
  // vector and no lock is needed.
  std::vector<std::vector<std::vector<double>>> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (const auto& f : factors) results[t].push_back(Values(f->Evaluate(data)));
    });
  for (auto& th : threads) th.join();
  for (const auto& r : results)
    for (size_t i = 0; i < r.size(); ++i)
      ExpectSameBits(r[i], sequential[i % factors.size()], factors[i % factors.size()]->Expression());
}

}  // namespace
}  // namespace vantor
