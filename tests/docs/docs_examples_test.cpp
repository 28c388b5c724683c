// Every example of the language and operator references runs through the C interface and prints the
// rows it shows.
//
// An example is a block fenced with ```example:
//   load: <load configuration JSON>        optional, default {}
//   factor: <expression>                   one line per factor
//   run: <run configuration JSON>          optional, replaces the factor lines
//   <input header>                         cells separated by "|"; a cell "name:type" sets the Arrow type
//   <input rows>                           (utf8, f64, f32, i32, i64, i16, date32); "symbol" and "dt" default to
//   --                                     utf8, every other column to f64; "null" is a null cell
//   <result header>                        date, instrument, then the factor names
//   <result rows>                          numbers match to the decimals written; NaN, inf, -inf
// or, after "--", one line "status <n>: <last error text>" for a call that fails.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "docs/docs_text.h"
#include "native/arrow_result_reader.h"
#include "native/arrow_test_stream.h"
#include "vantor_factor.h"

namespace vantor::docs {
namespace {

using namespace vantor::testing;

// One parsed block. An empty run means that the configuration is made from the factor lines, and
// status is set just for examples that are expected to fail.
struct Example {
  std::string where;
  std::string load = "{}";
  std::string run;
  std::vector<std::string> factors;
  std::vector<std::string> inputHeader;
  std::vector<std::vector<std::string>> inputRows;
  std::vector<std::string> resultHeader;
  std::vector<std::vector<std::string>> resultRows;
  std::optional<int> status;
  std::string message;
};

bool StartsWith(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

// Reads a block top to bottom, with "--" switching from input to result. On either side the first
// table line becomes the header and later ones become rows. The key prefixes count just before the
// switch and "status " just after it, so the same text on the other side is read as table cells.
Example Parse(const Block& b) {
  Example e;
  e.where = b.file + ":" + std::to_string(b.line);
  bool result = false;
  for (const std::string& raw : b.body) {
    std::string line = Trim(raw);
    if (line.empty()) continue;
    if (!result && StartsWith(line, "load:")) {
      e.load = Trim(line.substr(5));
    } else if (!result && StartsWith(line, "factor:")) {
      e.factors.push_back(Trim(line.substr(7)));
    } else if (!result && StartsWith(line, "run:")) {
      e.run = Trim(line.substr(4));
    } else if (line == "--") {
      result = true;
    } else if (result && StartsWith(line, "status ")) {
      // In "status 3: text" the colon is at 8, so one character is read as the number and the
      // rest, trimmed, is the message. Without a colon the message is empty.
      size_t colon = line.find(':');
      e.status = std::atoi(line.substr(7, colon - 7).c_str());
      e.message = colon == std::string::npos ? "" : Trim(line.substr(colon + 1));
    } else if (!result) {
      (e.inputHeader.empty() ? e.inputHeader : e.inputRows.emplace_back()) = Cells(line);
    } else {
      (e.resultHeader.empty() ? e.resultHeader : e.resultRows.emplace_back()) = Cells(line);
    }
  }
  return e;
}

// Escapes quotes and backslashes, so that an expression with string arguments stays one JSON
// string.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// strtod also understands NaN and inf, so input cells may contain them; null is the one spelling
// for a missing value.
std::optional<double> Number(const std::string& cell) {
  if (cell == "null") return std::nullopt;
  return std::strtod(cell.c_str(), nullptr);
}

// 2024-01-02 as days since 1970-01-01.
int32_t Days(const std::string& date) {
  // Gregorian day count with years starting in March, which puts the leap day last. For 2024-01-02
  // the year becomes 2023, so era is 5, yoe 23, doy 307 and doe 8707; 5 * 146097 + 8707 - 719468 =
  // 19724.
  int y = std::atoi(date.substr(0, 4).c_str()), m = std::atoi(date.substr(5, 2).c_str());
  int d = std::atoi(date.substr(8, 2).c_str());
  y -= m <= 2;
  int era = (y >= 0 ? y : y - 399) / 400, yoe = y - era * 400;
  int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Turns column k of the text rows into a typed Arrow array. The numeric types share one path
// through double, so i64 cells are exact up to 2^53 in magnitude.
TestArray Column(const std::string& headerCell, const std::vector<std::vector<std::string>>& rows, size_t k) {
  std::string name = headerCell, type;
  if (size_t colon = headerCell.find(':'); colon != std::string::npos) {
    name = Trim(headerCell.substr(0, colon));
    type = Trim(headerCell.substr(colon + 1));
  }
  if (type.empty()) type = name == "symbol" || name == "dt" ? "utf8" : "f64";
  std::vector<std::string> cells;
  // A row with fewer cells than the header is filled up with nulls.
  for (const auto& r : rows) cells.push_back(k < r.size() ? r[k] : "null");
  if (type == "utf8") {
    std::vector<std::optional<std::string>> v;
    for (const auto& c : cells) v.push_back(c == "null" ? std::nullopt : std::optional<std::string>(c));
    return Utf8(name, v);
  }
  if (type == "date32") {
    std::vector<std::optional<int32_t>> v;
    for (const auto& c : cells) v.push_back(c == "null" ? std::nullopt : std::optional<int32_t>(Days(c)));
    return Date32(name, v);
  }
  std::vector<std::optional<double>> d;
  for (const auto& c : cells) d.push_back(Number(c));
  // The argument is there for its type alone, which selects the element type; nulls pass through
  // the cast untouched.
  auto as = [&](auto zero) {
    std::vector<std::optional<decltype(zero)>> v;
    for (const auto& x : d) v.push_back(x ? std::optional<decltype(zero)>(static_cast<decltype(zero)>(*x)) : std::nullopt);
    return v;
  };
  if (type == "f32") return Float32(name, as(0.0f));
  if (type == "i32") return Int32(name, as(int32_t{0}));
  if (type == "i64") return Int64(name, as(int64_t{0}));
  if (type == "i16") return Int16(name, as(int16_t{0}));
  // An unknown type fails the test but still yields an f64 column, so the rest of the example
  // runs.
  EXPECT_EQ(type, "f64") << "unknown column type " << type;
  return Float64(name, d);
}

// The expected cell matches to the decimals it is written with.
bool Matches(const std::string& expected, double actual) {
  if (expected == "NaN") return std::isnan(actual);
  if (expected == "inf") return actual == INFINITY;
  if (expected == "-inf") return actual == -INFINITY;
  double want = std::strtod(expected.c_str(), nullptr);
  if (!std::isfinite(actual)) return false;
  // "1.25" has two decimals and so allows 0.005 either way, plus a tiny relative part for rounding
  // noise. A whole number gets just that relative part, and exponent notation a relative 1e-9.
  double tolerance = 1e-12 * std::fabs(want);
  if (expected.find_first_of("eE") != std::string::npos) {
    tolerance = 1e-9 * std::fabs(want);
  } else if (size_t dot = expected.find('.'); dot != std::string::npos) {
    tolerance += 0.5 * std::pow(10.0, -static_cast<double>(expected.size() - dot - 1));
  }
  return std::fabs(actual - want) <= tolerance;
}

std::string RunJson(const Example& e) {
  if (!e.run.empty()) return e.run;
  std::string json = "{\"factors\": [";
  for (size_t i = 0; i < e.factors.size(); ++i) json += (i ? ", " : "") + JsonString(e.factors[i]);
  json += "]";
  // The result header is date, instrument, then one name per factor. Names are passed on just when
  // the counts agree; an example that ends in a status line has no header, so none are sent.
  if (e.resultHeader.size() == 2 + e.factors.size()) {
    json += ", \"factorNames\": [";
    for (size_t i = 0; i < e.factors.size(); ++i) json += (i ? ", " : "") + JsonString(e.resultHeader[2 + i]);
    json += "]";
  }
  return json + "}";
}

void Check(const Example& e) {
  SCOPED_TRACE(e.where);
  // Checked before the engine is created, since a failed ASSERT returns from the function at once.
  ASSERT_FALSE(e.inputHeader.empty());
  std::vector<TestArray> columns;
  for (size_t k = 0; k < e.inputHeader.size(); ++k) columns.push_back(Column(e.inputHeader[k], e.inputRows, k));
  TestStream input = TestStream::Of({Batch(columns)});

  vn_engine_handle h = vn_create_engine();
  ArrowArrayStream in{};
  input.Export(&in);
  int32_t status = vn_load_data(h, &in, e.load.c_str());
  // Under the Arrow C stream interface a null release callback means that the stream has been
  // taken over. If it is still set, releasing it is up to this side.
  if (in.release != nullptr) in.release(&in);
  ArrowArrayStream* out = nullptr;
  // Skipped after a failed load, so the status and message below belong to the first call that
  // failed.
  if (status == 0) status = vn_compute_factors(h, RunJson(e).c_str(), &out);
  // Copied into a string, so the text outlives the engine handle.
  const std::string error = vn_get_last_error(h);
  if (e.status) {
    EXPECT_EQ(status, *e.status);
    EXPECT_EQ(error, e.message);
  } else {
    EXPECT_EQ(status, 0) << error;
  }
  if (out != nullptr) {
    // The table is read out in full before the stream is released, and the comparisons below work
    // on the table.
    Table t = ReadAll(out);
    vn_release_array_stream(out);
    if (!e.status) {
      // On any difference the rows as printed, for the one who updates the example.
      std::string printed;
      for (size_t k = 0; k < t.columns.size(); ++k) printed += (k ? " | " : "") + t.columns[k].name;
      for (int64_t r = 0; r < t.Rows(); ++r) {
        printed += "\n";
        for (size_t k = 0; k < t.columns.size(); ++k) {
          // The first two columns hold text, so they are printed from texts, and 0.0 merely stands
          // in for the number that is not read.
          char cell[32];
          std::snprintf(cell, sizeof cell, "%.10g", k < 2 ? 0.0 : t.columns[k].values[r]);
          printed += (k ? " | " : "") + (k < 2 ? t.columns[k].texts[r] : std::string(cell));
        }
      }
      SCOPED_TRACE("printed:\n" + printed);
      // Stops before the loop below would index past the shorter header; the row and cell counts
      // are asserted for the same reason.
      ASSERT_EQ(t.columns.size(), e.resultHeader.size());
      for (size_t k = 0; k < t.columns.size(); ++k) EXPECT_EQ(t.columns[k].name, e.resultHeader[k]);
      ASSERT_EQ(t.Rows(), static_cast<int64_t>(e.resultRows.size()));
      for (size_t r = 0; r < e.resultRows.size(); ++r) {
        ASSERT_EQ(e.resultRows[r].size(), t.columns.size()) << "result row " << r + 1;
        for (size_t k = 0; k < t.columns.size(); ++k) {
          const std::string& want = e.resultRows[r][k];
          // Date and instrument must match as exact text, the factor columns within the written
          // decimals.
          if (k < 2) {
            EXPECT_EQ(t.columns[k].texts[r], want) << "row " << r + 1 << ", column " << t.columns[k].name;
          } else {
            EXPECT_TRUE(Matches(want, t.columns[k].values[r]))
                << "row " << r + 1 << ", column " << t.columns[k].name << ": got " << t.columns[k].values[r]
                << ", the example shows " << want;
          }
        }
      }
    }
  }
  vn_dispose_engine(h);
}

class DocsExamples : public ::testing::TestWithParam<const char*> {};

TEST_P(DocsExamples, EveryExampleRunsAndPrintsItsRows) {
  std::vector<Block> blocks = FencedBlocks(GetParam(), "example");
  // Without a lower bound, a renamed file or a changed fence would leave no blocks to loop over,
  // and the test would pass without running an example.
  EXPECT_GE(blocks.size(), 3u) << "examples of " << GetParam() << " are no longer found";
  for (const Block& b : blocks) Check(Parse(b));
}

// The name generator cuts the extension, so "operators.md" becomes "operators": GoogleTest accepts
// letters, digits and underscores in such names, but no dot.
INSTANTIATE_TEST_SUITE_P(Files, DocsExamples, ::testing::Values("expressions.md", "operators.md"),
                         [](const auto& info) { return std::string(info.param).substr(0, std::string(info.param).find('.')); });

}  // namespace
}  // namespace vantor::docs
