#pragma once

// The IC calls as a host drives them: a call's status, last error and stream (pulled and released), a
// table's exact bytes, and the fixture panel of the IC streams.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capi_test_util.h"

namespace vantor::capi {

using IcCallFn = int32_t (*)(vn_engine_handle, const char*, ArrowArrayStream**);

struct IcOutcome {
  int32_t status = -1;
  std::string error;
  Table table;
  bool produced = false;
};

// Runs the call; a stream it returns is read whole and released. *out must be NULL on failure.
inline IcOutcome RunIc(IcCallFn call, vn_engine_handle h, const char* json) {
  IcOutcome o;
  ArrowArrayStream* out = reinterpret_cast<ArrowArrayStream*>(0x1);
  o.status = call(h, json, &out);
  const char* e = vn_get_last_error(h);
  o.error = e == nullptr ? "<null>" : e;
  if (o.status != VN_SUCCESS) {
    EXPECT_EQ(out, nullptr) << "a failed call must leave *out NULL";
    return o;
  }
  EXPECT_EQ(o.error, "");
  if (out == nullptr) {
    ADD_FAILURE() << "no stream";
    return o;
  }
  o.produced = true;
  o.table = ReadAll(out);
  vn_release_array_stream(out);
  return o;
}

// The call must succeed; its table.
inline Table IcTable(IcCallFn call, vn_engine_handle h, const std::string& json) {
  IcOutcome o = RunIc(call, h, json.c_str());
  EXPECT_EQ(o.status, VN_SUCCESS) << json << ": " << o.error;
  return o.table;
}

// Names, formats, flags and the exact bytes of every value.
inline std::string TableBytes(const Table& t) {
  std::string b;
  for (const Column& c : t.columns) {
    b += c.name + '\0' + c.format + '\0' + std::to_string(c.flags) + '\0';
    for (const std::string& s : c.texts) b += s + '\0';
    b.append(reinterpret_cast<const char*>(c.values.data()), c.values.size() * sizeof(double));
    b.append(reinterpret_cast<const char*>(c.ints.data()), c.ints.size() * sizeof(int32_t));
  }
  for (int64_t r : t.batchRows) b += std::to_string(r) + ';';
  return b;
}

inline std::vector<std::string> ColumnNames(const Table& t) {
  std::vector<std::string> names;
  for (const Column& c : t.columns) names.push_back(c.name);
  return names;
}

inline double ParseFixtureNumber(const std::string& s) {
  if (s == "nan") return std::nan("");
  if (s == "inf") return HUGE_VAL;
  if (s == "-inf") return -HUGE_VAL;
  return std::stod(s);
}

inline std::vector<std::vector<std::string>> ReadCsv(const std::string& name) {
  std::ifstream in(std::string(VN_TEST_DATA_DIR) + "/ic/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The fixture panel: symbol, dt (date32), factor, label, in the file's (shuffled) row order.
inline TestStream IcFixturePanel() {
  std::vector<std::vector<std::string>> rows = ReadCsv("capi_panel.csv");
  std::vector<std::optional<std::string>> symbols;
  std::vector<std::optional<int32_t>> days;
  std::vector<std::optional<double>> factor, label;
  for (size_t r = 1; r < rows.size(); ++r) {
    symbols.push_back(rows[r][0]);
    days.push_back(std::stoi(rows[r][1]));
    factor.push_back(ParseFixtureNumber(rows[r][2]));
    label.push_back(ParseFixtureNumber(rows[r][3]));
  }
  return TestStream::Of({Batch({Utf8("symbol", symbols), Date32("dt", days), Float64("factor", factor), Float64("label", label)})});
}

// Two numbers agree: both NaN, or equal within a few units of the last place (the fixture's sums run in
// the library's order, so most agree exactly).
inline bool SameNumber(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b || std::fabs(a - b) <= 1e-12 * std::max(1.0, std::max(std::fabs(a), std::fabs(b)));
}

// Compares a table with fixture rows first .. first + count - 1 (1 is the line after the column names);
// text columns exactly. count -1: every row.
inline void ExpectTableMatchesFixture(const Table& t, const std::string& fixture, size_t first = 1, int count = -1) {
  std::vector<std::vector<std::string>> rows = ReadCsv(fixture);
  ASSERT_FALSE(rows.empty());
  const size_t n = count < 0 ? rows.size() - first : static_cast<size_t>(count);
  ASSERT_LE(first + n, rows.size());
  ASSERT_EQ(ColumnNames(t), rows[0]) << fixture;
  ASSERT_EQ(t.Rows(), static_cast<int64_t>(n)) << fixture;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    const Column& col = t.columns[c];
    for (size_t r = 0; r < n; ++r) {
      const std::string& want = rows[first + r][c];
      const std::string where = fixture + " line " + std::to_string(first + r + 1) + " " + col.name;
      if (col.format == "u") {
        EXPECT_EQ(col.texts[r], want) << where;
      } else if (col.format == "i") {
        EXPECT_EQ(col.ints[r], std::stoi(want)) << where;
      } else {
        EXPECT_PRED2(SameNumber, col.values[r], ParseFixtureNumber(want)) << where;
      }
    }
  }
}

}  // namespace vantor::capi
