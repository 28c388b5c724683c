/*
 * Loads comma-separated fixture files as text cells and parses a column into doubles when a test
 * asks for it. ReadCsvTable splits the header and each non-empty row with SplitCsvLine, and
 * CsvTable finds columns by header text. TalibInputs keeps loaded tables in an unlocked static
 * map, so its callers must stay on one thread.
 */
#pragma once

// Reading the TA-Lib fixture tables (header line, comma-separated cells, "nan" for NaN).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vantor::testing {

struct CsvTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;

  size_t Column(const std::string& name) const {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    // Records a failure without stopping, so the caller goes on with column 0.
    ADD_FAILURE() << "no column " << name;
    return 0;
  }
  std::vector<double> Doubles(const std::string& name, size_t limit = SIZE_MAX) const {
    const size_t c = Column(name);
    std::vector<double> v;
    for (const auto& r : rows) {
      if (v.size() >= limit) break;
      // strtod parses "nan" to NaN and turns an empty cell into 0.
      v.push_back(std::strtod(r[c].c_str(), nullptr));
    }
    return v;
  }
};

inline std::vector<std::string> SplitCsvLine(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream s(line);
  for (std::string cell; std::getline(s, cell, ',');) cells.push_back(cell);
  // getline yields no cell after a final comma: "a,b," gives two, and this adds the third.
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

inline CsvTable ReadCsvTable(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  CsvTable t;
  std::string line;
  if (!std::getline(in, line)) return t;
  t.header = SplitCsvLine(line);
  while (std::getline(in, line))
    if (!line.empty()) t.rows.push_back(SplitCsvLine(line));
  return t;
}

inline std::string TalibDataDir() { return std::string(VN_TEST_DATA_DIR) + "/talib/"; }

// The input variants of the TA-Lib data, by name.
inline const CsvTable& TalibInputs(const std::string& variant) {
  static std::map<std::string, CsvTable> cache;
  auto it = cache.find(variant);
  if (it == cache.end()) {
    const std::string file = variant == "base" ? "inputs.csv" : "inputs_" + variant + ".csv";
    it = cache.emplace(variant, ReadCsvTable(TalibDataDir() + file)).first;
  }
  // Map nodes stay put, so the reference survives later insertions.
  return it->second;
}

// Equal bits or both NaN (-0 equals 0).
inline bool SameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace vantor::testing
