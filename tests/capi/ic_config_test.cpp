/*
 * Checks how the JSON configuration of the three IC calls is read: defaults, key lookup that
 * ignores case, refusals and their order, and the call frame around them. Each test builds a
 * config from kFields and With, or from expressions, and runs it through IcTable when a stream is
 * expected or RunIc when a status and error are. Tables are compared by bytes and messages by
 * exact text. A dataset has to be loaded before a configuration is even parsed, so the tests start
 * from FixtureEngine, except the call-frame one, which starts empty.
 */
#include <gtest/gtest.h>

#include <string>

#include "ic_test_util.h"

namespace vantor::capi {
namespace {

// EXPECT and not ASSERT, because a fatal assertion returns a value from its function, which a
// constructor cannot do. A failed load is therefore only recorded and the test body still runs;
// look at the first failure, not at the later ones about a missing dataset.
struct FixtureEngine : Engine {
  FixtureEngine() { EXPECT_EQ(Load(h, IcFixturePanel()), VN_SUCCESS) << LastError(); }
};

// The inside of an object, without braces, so that further keys can follow it.
const std::string kFields = R"("factorColumn": "factor", "labelColumn": "label")";

// The extra text must hold at least one key: an empty one would leave a trailing comma, which the
// parser refuses. Repeating a key of kFields in it has no effect, as the first match wins.
std::string With(const std::string& extra) { return "{" + kFields + ", " + extra + "}"; }

// Spelling out each default must give the same bytes as leaving it out, so a changed default that
// alters the result shows up as a difference between the two tables.
TEST(IcConfig, DefaultsOfEveryKey) {
  FixtureEngine e;
  const std::string bare = "{" + kFields + "}";
  const std::string spelled = With(
      R"("dropNa": false, "annualizationFactor": 252, "parallelByDate": true, "maxDegreeOfParallelism": 0,
         "winsorizeLimits": 0, "standardizeFactorByDate": false, "factorNormalizeMethod": "none",
         "factorNormalizeQ": 0.05, "quantileGroups": 5, "segments": null, "segmentReturnAggregationMethod": "sum")");
  Table summary = IcTable(vn_analyze_ic_summary, e.h, bare);
  // There are 25 fixed columns and one for each quantile group, 25 + 5 = 30, so the count also
  // pins the default of five groups.
  EXPECT_EQ(summary.columns.size(), 30u);
  // Without segments there is a single row under this fixed name.
  EXPECT_EQ(summary[0].texts, std::vector<std::string>{"total_summary"});
  EXPECT_EQ(TableBytes(IcTable(vn_analyze_ic_summary, e.h, spelled)), TableBytes(summary));
  Table atomic = IcTable(vn_analyze_ic_atomic, e.h, bare);
  // Five fixed columns, five groups and the long-short column: 5 + 5 + 1 = 11.
  EXPECT_EQ(atomic.columns.size(), 11u);
  // The date with a single pair is among the eleven, because dropNa defaults to false; turning it
  // on leaves 10.
  EXPECT_EQ(atomic.Rows(), 11);
  EXPECT_EQ(TableBytes(IcTable(vn_analyze_ic_atomic, e.h, spelled)), TableBytes(atomic));
  // The expression configuration: factorName and labelName default too, and play no part in the stream.
  const std::string expressions = R"("factor": "$factor", "label": "$label")";
  // Reading the loaded columns back through expressions must give the same bytes as naming them
  // directly.
  EXPECT_EQ(TableBytes(IcTable(vn_compute_ic_summary, e.h, "{" + expressions + "}")), TableBytes(summary));
  // A null factorName falls back to its default and a padded labelName is accepted. The numeric
  // factorColumn would be refused by the loaded-field calls, but this call does not look at that
  // key.
  EXPECT_EQ(TableBytes(IcTable(vn_compute_ic_summary, e.h,
                               "{" + expressions + R"(, "factorName": null, "labelName": " y ", "factorColumn": 5})")),
            TableBytes(summary));
}

// Each key reaches the analysis, found whatever its letter case; the first match wins, a null one too.
TEST(IcConfig, EveryKeyIsReadWithoutRegardToCase) {
  FixtureEngine e;
  // Reference for the cases below: five groups and no preprocessing.
  Table base = IcTable(vn_analyze_ic_summary, e.h, "{" + kFields + "}");
  // Field names are trimmed and a leading $ is dropped, so both spellings reach the same columns
  // as kFields.
  EXPECT_EQ(IcTable(vn_analyze_ic_summary, e.h, R"({"FACTORCOLUMN": " factor ", "LabelColumn": "$label"})").columns.size(), 30u);
  EXPECT_EQ(IcTable(vn_analyze_ic_summary, e.h, With(R"("QUANTILEGROUPS": 3)")).columns.size(), 28u);
  // The first match is 3, hence 25 + 3 = 28 columns; if the later 4 won there would be 29.
  EXPECT_EQ(IcTable(vn_analyze_ic_summary, e.h, With(R"("quantileGroups": 3, "QuantileGroups": 4)")).columns.size(), 28u);
  // The null match ends the search and stands for the default of 5, giving 30 columns and not the
  // 29 of the later key.
  EXPECT_EQ(IcTable(vn_analyze_ic_summary, e.h, With(R"("quantileGroups": null, "QuantileGroups": 4)")).columns.size(), 30u);
  EXPECT_EQ(IcTable(vn_analyze_ic_atomic, e.h, With(R"("DropNA": true)")).Rows(), 10);
  // The end is exclusive, so an open start with the end 2024-01-03 leaves 2024-01-01 and
  // 2024-01-02, a count of 2.
  EXPECT_EQ(IcTable(vn_analyze_ic_summary, e.h, With(R"("Segments": {"a": [null, "2024-01-03"]})"))[3].ints,
            std::vector<int32_t>{2});
  // Twice the annualisation factor doubles the annual return exactly.
  Table twice = IcTable(vn_analyze_ic_summary, e.h, With(R"("AnnualizationFactor": 504)"));
  // Doubles can be compared exactly here because 504 is 2 * 252 and doubling a binary
  // floating-point number does not round.
  EXPECT_EQ(twice[8].values[0], 2 * base[8].values[0]);
  // A normalised factor moves the quantile returns; the words are trimmed and lower-cased.
  Table robust = IcTable(vn_analyze_ic_summary, e.h, With(R"("FactorNormalizeMethod": " Robust ", "factorNormalizeQ": 0.2)"));
  Table robustUnclipped = IcTable(vn_analyze_ic_summary, e.h, With(R"("factorNormalizeMethod": "ROBUST", "FACTORNORMALIZEQ": 0)"));
  // The two configurations differ only in the clipping share, 0.2 against 0, so unequal bytes
  // prove that factorNormalizeQ was read.
  EXPECT_NE(TableBytes(robust), TableBytes(robustUnclipped));
  Table standardized = IcTable(vn_analyze_ic_summary, e.h, With(R"("StandardizeFactorByDate": true)"));
  // The flag must equal the standard method with no clipping. The q of 0 has to be written out,
  // since its default is 0.05.
  EXPECT_EQ(TableBytes(standardized), TableBytes(IcTable(vn_analyze_ic_summary, e.h, With(R"("factorNormalizeMethod": "Standard", "factorNormalizeQ": 0)"))));
  Table winsorized = IcTable(vn_analyze_ic_summary, e.h, With(R"("WINSORIZELIMITS": 0.2)"));
  // The limit alone, without the standardise flag, is expected to match standard with q 0.2: the
  // scaling itself leaves this table as it is and only the clipping shows.
  EXPECT_EQ(TableBytes(winsorized), TableBytes(IcTable(vn_analyze_ic_summary, e.h, With(R"("factorNormalizeMethod": "standard", "factorNormalizeQ": 0.2)"))));
  // Without this check, a table that no option changes would satisfy both equalities above.
  EXPECT_NE(TableBytes(winsorized), TableBytes(standardized));
  // No visible effect, but read and checked.
  EXPECT_EQ(TableBytes(IcTable(vn_analyze_ic_summary, e.h, With(R"("PARALLELBYDATE": false, "MaxDegreeOfParallelism": 3, "SegmentReturnAggregationMethod": " SUM ")"))),
            TableBytes(base));
  // An empty method text is taken as sum and not refused as an unsupported word.
  EXPECT_EQ(TableBytes(IcTable(vn_analyze_ic_summary, e.h, With(R"("segmentReturnAggregationMethod": "")"))), TableBytes(base));
}

// The status tells two kinds of refusal apart: VN_INVALID_ARGUMENT for a bad configuration or
// option, VN_FAILURE for an unknown field, a bad expression or an unreadable date.
struct Refusal {
  std::string json;
  int32_t status;
  std::string message;  // empty: only the status is checked
};

// The checks are non-fatal, so every case runs even after a mismatch, and the trace names the JSON
// concerned. Nothing is reloaded between cases, so each one also relies on the engine staying
// usable after the refusal before it.
void ExpectRefusals(IcCallFn call, vn_engine_handle h, const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.json);
    IcOutcome o = RunIc(call, h, c.json.c_str());
    EXPECT_EQ(o.status, c.status);
    // Syntax errors from the JSON parser and the expression compiler carry no message in the
    // lists, so their wording may change freely.
    if (!c.message.empty()) {
      EXPECT_EQ(o.error, c.message);
    }
  }
}

// Ends the messages about a root that is no object and about required or empty properties. Wrong
// types and unsupported words come without a suffix.
const char* const kJson = " (Parameter 'json')";
// Ends the messages of the range and combination checks, which run on options that have already
// parsed.
const char* const kOptions = " (Parameter 'options')";

// In reading order: the first refusal wins, parsing before the fields, the fields before the options.
TEST(IcConfig, LoadedFieldConfigurationRefusals) {
  FixtureEngine e;
  // Both field types are read before either field is required, so a lone labelColumn of 1 fails on
  // its type. The type of segmentReturnAggregationMethod is checked before dropNa, but its word
  // only after segments. Integers must be written without fraction or exponent and fit 32 bits:
  // 5.0, 1e1 and 2147483648 are refused while parsing, whereas 2147483647 parses and then fails
  // the limit of 1000. In the same way 1e400 passes as a number and fails only the range check.
  const std::vector<Refusal> cases = {
      {"[]", VN_INVALID_ARGUMENT, std::string("Config JSON root must be an object.") + kJson},
      {"{", VN_INVALID_ARGUMENT, ""},
      {R"({"factorColumn": "factor",})", VN_INVALID_ARGUMENT, ""},
      {"{}", VN_INVALID_ARGUMENT, std::string("Property factorColumn is required.") + kJson},
      {R"({"factorColumn": 5})", VN_INVALID_ARGUMENT, "Property factorColumn must be a string."},
      {R"({"labelColumn": 1})", VN_INVALID_ARGUMENT, "Property labelColumn must be a string."},
      {R"({"factorColumn": " ", "labelColumn": "label"})", VN_INVALID_ARGUMENT, std::string("Property factorColumn is required.") + kJson},
      {R"({"factorColumn": null, "labelColumn": "label"})", VN_INVALID_ARGUMENT, std::string("Property factorColumn is required.") + kJson},
      {R"({"factorColumn": "factor"})", VN_INVALID_ARGUMENT, std::string("Property labelColumn is required.") + kJson},
      {R"({"factorColumn": "factor", "labelColumn": ""})", VN_INVALID_ARGUMENT, std::string("Property labelColumn is required.") + kJson},
      {R"({"factorColumn": "factor", "labelColumn": ["label"]})", VN_INVALID_ARGUMENT, "Property labelColumn must be a string."},
      {With(R"("dropNa": 1, "segmentReturnAggregationMethod": 1)"), VN_INVALID_ARGUMENT, "Property segmentReturnAggregationMethod must be a string."},
      {With(R"("segmentReturnAggregationMethod": "mean", "dropNa": 1)"), VN_INVALID_ARGUMENT, "Property dropNa must be a boolean."},
      {With(R"("annualizationFactor": "252", "dropNa": "no")"), VN_INVALID_ARGUMENT, "Property dropNa must be a boolean."},
      {With(R"("annualizationFactor": "252")"), VN_INVALID_ARGUMENT, "Property annualizationFactor must be a number."},
      {With(R"("parallelByDate": "yes")"), VN_INVALID_ARGUMENT, "Property parallelByDate must be a boolean."},
      {With(R"("maxDegreeOfParallelism": 1.5)"), VN_INVALID_ARGUMENT, "Property maxDegreeOfParallelism must be an integer."},
      {With(R"("maxDegreeOfParallelism": true)"), VN_INVALID_ARGUMENT, "Property maxDegreeOfParallelism must be an integer."},
      {With(R"("winsorizeLimits": "0")"), VN_INVALID_ARGUMENT, "Property winsorizeLimits must be a number."},
      {With(R"("standardizeFactorByDate": 0)"), VN_INVALID_ARGUMENT, "Property standardizeFactorByDate must be a boolean."},
      {With(R"("factorNormalizeMethod": 1)"), VN_INVALID_ARGUMENT, "Property factorNormalizeMethod must be a string."},
      {With(R"("factorNormalizeMethod": " zscore ")"), VN_INVALID_ARGUMENT,
       "Unsupported factorNormalizeMethod:  zscore . Supported values: none, standard, robust."},
      {With(R"("factorNormalizeQ": [])"), VN_INVALID_ARGUMENT, "Property factorNormalizeQ must be a number."},
      {With(R"("quantileGroups": 5.0)"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("quantileGroups": 1e1)"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("quantileGroups": 5E0)"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("quantileGroups": 2147483648)"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("quantileGroups": -2147483649)"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("quantileGroups": 3000000000)"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("quantileGroups": 123456789012345678901234567890)"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("quantileGroups": "5")"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("quantileGroups": 5.0, "segments": 1)"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {With(R"("segmentReturnAggregationMethod": "mean", "segments": 1)"), VN_INVALID_ARGUMENT, "Property segments must be an object."},
      {With(R"("segmentReturnAggregationMethod": "mean")"), VN_INVALID_ARGUMENT,
       "Unsupported segmentReturnAggregationMethod: mean. Supported value: sum."},
      {With(R"("segmentReturnAggregationMethod": " Product")"), VN_INVALID_ARGUMENT,
       "Unsupported segmentReturnAggregationMethod:  Product. Supported value: sum."},
      // The analysis's own checks, once the configuration has parsed and the cross-section stands.
      {With(R"("annualizationFactor": 1e400)"), VN_INVALID_ARGUMENT, std::string("AnnualizationFactor must be > 0.") + kOptions},
      {With(R"("annualizationFactor": -1e400)"), VN_INVALID_ARGUMENT, std::string("AnnualizationFactor must be > 0.") + kOptions},
      {With(R"("annualizationFactor": 0, "dropNa": 1)"), VN_INVALID_ARGUMENT, "Property dropNa must be a boolean."},
      {With(R"("maxDegreeOfParallelism": -1)"), VN_INVALID_ARGUMENT, std::string("MaxDegreeOfParallelism must be >= 0.") + kOptions},
      {With(R"("winsorizeLimits": 0.5)"), VN_INVALID_ARGUMENT, std::string("WinsorizeLimits must be in [0, 0.5).") + kOptions},
      {With(R"("winsorizeLimits": 1e400)"), VN_INVALID_ARGUMENT, std::string("WinsorizeLimits must be in [0, 0.5).") + kOptions},
      {With(R"("factorNormalizeQ": 0.5)"), VN_INVALID_ARGUMENT, std::string("FactorNormalizeQ must be in [0, 0.5).") + kOptions},
      {With(R"("factorNormalizeMethod": "robust", "winsorizeLimits": 0.01)"), VN_INVALID_ARGUMENT,
       std::string("FactorNormalizeMethod cannot be used together with WinsorizeLimits/StandardizeFactorByDate. Use one preprocessing path only.") + kOptions},
      {With(R"("factorNormalizeMethod": "standard", "standardizeFactorByDate": true)"), VN_INVALID_ARGUMENT,
       std::string("FactorNormalizeMethod cannot be used together with WinsorizeLimits/StandardizeFactorByDate. Use one preprocessing path only.") + kOptions},
      {With(R"("quantileGroups": 1)"), VN_INVALID_ARGUMENT, std::string("QuantileGroups must be >= 2.") + kOptions},
      {With(R"("quantileGroups": -2147483648)"), VN_INVALID_ARGUMENT, std::string("QuantileGroups must be >= 2.") + kOptions},
      {With(R"("quantileGroups": 2147483647)"), VN_INVALID_ARGUMENT, std::string("QuantileGroups must be <= 1000.") + kOptions},
      // A missing field before an invalid option, the factor before the label.
      {R"({"factorColumn": "nope", "labelColumn": "label", "quantileGroups": 1})", VN_FAILURE, "Field 'nope' not found."},
      {R"({"factorColumn": "nope", "labelColumn": "gone"})", VN_FAILURE, "Field 'nope' not found."},
      {R"({"factorColumn": "factor", "labelColumn": "$$gone"})", VN_FAILURE, "Field 'gone' not found."},
  };
  // One list serves both calls, so they have to agree on reading order and on every message.
  ExpectRefusals(vn_analyze_ic_atomic, e.h, cases);
  ExpectRefusals(vn_analyze_ic_summary, e.h, cases);
  // Nothing of the loaded dataset was touched.
  ExpectTableMatchesFixture(IcTable(vn_analyze_ic_atomic, e.h, With(R"("quantileGroups": 3)")), "capi_atomic.csv");
}

TEST(IcConfig, ExpressionConfigurationRefusals) {
  FixtureEngine e;
  const std::string both = R"("factor": "$factor", "label": "$label")";
  // Counterpart of With for the expression keys; here too the extra text must not be empty.
  auto with = [&](const std::string& extra) { return "{" + both + ", " + extra + "}"; };
  // Both name types are read before either name is checked for emptiness, so a blank factorName
  // beside a labelName of 1 reports labelName. Empty names are refused before the options are
  // read. A segment element of the wrong type is an invalid argument, while an impossible date
  // such as 2024-02-30 is a failure. The raw string with the delimiter x needs it because its text
  // contains a closing parenthesis followed by a quote, which would end a plain one.
  ExpectRefusals(vn_compute_ic_summary, e.h, {
      {"{}", VN_INVALID_ARGUMENT, std::string("Property factor is required.") + kJson},
      {R"({"factor": 1})", VN_INVALID_ARGUMENT, "Property factor must be a string."},
      {R"({"label": 1})", VN_INVALID_ARGUMENT, "Property label must be a string."},
      {R"({"factor": "  ", "label": "$label"})", VN_INVALID_ARGUMENT, std::string("Property factor is required.") + kJson},
      {R"({"factor": "$factor"})", VN_INVALID_ARGUMENT, std::string("Property label is required.") + kJson},
      {R"({"factor": "$factor", "label": null})", VN_INVALID_ARGUMENT, std::string("Property label is required.") + kJson},
      {R"({"factorColumn": "factor", "labelColumn": "label"})", VN_INVALID_ARGUMENT, std::string("Property factor is required.") + kJson},
      {with(R"("factorName": 3)"), VN_INVALID_ARGUMENT, "Property factorName must be a string."},
      {with(R"("factorName": " ", "labelName": 1)"), VN_INVALID_ARGUMENT, "Property labelName must be a string."},
      {with(R"("factorName": " ", "labelName": "")"), VN_INVALID_ARGUMENT, std::string("Property factorName cannot be empty.") + kJson},
      {with(R"("labelName": "")"), VN_INVALID_ARGUMENT, std::string("Property labelName cannot be empty.") + kJson},
      {with(R"("factorName": "", "segmentReturnAggregationMethod": 2)"), VN_INVALID_ARGUMENT, std::string("Property factorName cannot be empty.") + kJson},
      {with(R"("quantileGroups": "5")"), VN_INVALID_ARGUMENT, "Property quantileGroups must be an integer."},
      {with(R"("segments": {"a": [1, null]})"), VN_INVALID_ARGUMENT, "Property segments.a[0] must be string or null."},
      {with(R"("segments": {"a": ["2024-02-30", null]})"), VN_FAILURE, "The text '2024-02-30' is not a recognised date and time."},
      {with(R"("annualizationFactor": 1e400)"), VN_INVALID_ARGUMENT, std::string("AnnualizationFactor must be > 0.") + kOptions},
      // Expression errors: the factor is compiled and evaluated before the label is compiled.
      {R"({"factor": "$factor +", "label": "$label"})", VN_FAILURE, ""},
      {R"x({"factor": "$factor", "label": "NoSuchOperator($label)"})x", VN_FAILURE, ""},
      {R"({"factor": "$nope", "label": "$label +"})", VN_FAILURE, "Field 'nope' not found."},
      {R"({"factor": "$factor", "label": "$gone", "quantileGroups": 1})", VN_FAILURE, "Field 'gone' not found."},
  });
}

// The frame every IC call shares with vn_compute_factors.
TEST(IcConfig, WorkingCallFrame) {
  for (IcCallFn call : {vn_analyze_ic_atomic, vn_analyze_ic_summary, vn_compute_ic_summary}) {
    // A new engine for each call, with no dataset yet, so that the checks made before the loaded
    // state matters can be observed.
    Engine e;
    // The expression call needs other keys than the two loaded-field calls; the function pointer
    // tells which one is running.
    const std::string json = call == vn_compute_ic_summary ? R"({"factor": "$factor", "label": "$label"})" : "{" + kFields + "}";
    // A null output pointer: nothing stored, the last error as it was.
    ArrowArrayStream* out = nullptr;
    // Leaves a known error text behind, so the call with the null output pointer can be seen not
    // to replace it.
    ASSERT_EQ(call(e.h, " ", &out), VN_INVALID_ARGUMENT);
    EXPECT_EQ(e.LastError(), "Config JSON cannot be empty.");
    EXPECT_EQ(call(e.h, json.c_str(), nullptr), VN_INVALID_ARGUMENT);
    EXPECT_EQ(e.LastError(), "Config JSON cannot be empty.");
    // Unknown handles, then blank text before the loaded state, then the loaded state before parsing.
    for (vn_engine_handle unknown : {vn_engine_handle{0}, vn_engine_handle{987654321}}) {
      IcOutcome o = RunIc(call, unknown, json.c_str());
      EXPECT_EQ(o.status, VN_INVALID_ARGUMENT);
      EXPECT_EQ(o.error, "<null>");
    }
    // The cast gives the list a single element type; a bare nullptr next to string literals would
    // not deduce.
    for (const char* blank : {static_cast<const char*>(nullptr), "", " \t\n"}) {
      IcOutcome o = RunIc(call, e.h, blank);
      EXPECT_EQ(o.status, VN_INVALID_ARGUMENT);
      EXPECT_EQ(o.error, "Config JSON cannot be empty.");
    }
    // The first two texts are not valid configurations, yet they get the same answer as the good
    // one, which shows that the dataset is checked before parsing.
    for (const char* text : {"{", "[]", json.c_str()}) {
      IcOutcome o = RunIc(call, e.h, text);
      EXPECT_EQ(o.status, VN_INVALID_ARGUMENT);
      EXPECT_EQ(o.error, "No dataset loaded. Call vn_load_data first.");
    }
    ASSERT_EQ(Load(e.h, IcFixturePanel()), VN_SUCCESS);
    // With data loaded the same text now reaches the parser. The error it leaves is what the
    // success below has to clear.
    EXPECT_EQ(RunIc(call, e.h, "{").status, VN_INVALID_ARGUMENT);
    // A success clears the last error.
    IcOutcome ok = RunIc(call, e.h, json.c_str());
    EXPECT_EQ(ok.status, VN_SUCCESS);
    EXPECT_EQ(ok.error, "");
  }
}

}  // namespace
}  // namespace vantor::capi
