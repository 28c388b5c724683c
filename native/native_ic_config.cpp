/*
 * Turns JSON text into the settings of the IC analyses. Each Parse first reads and checks the
 * names or expressions of its own call, then lets NativeIcAnalysisSettings::Read fill the shared
 * base part, and ToAnalysisOptions later copies that part into the options of the analysis. A
 * refused value throws, so a caller gets a complete configuration or none. The order of the reads
 * decides which error is reported when several keys are wrong.
 */
#include "native/native_ic_config.h"

#include "core/errors.h"
#include "core/text.h"
#include "native/config_reader.h"
#include "native/date_text.h"

namespace vantor {

namespace {

// Absent and blank both come back empty, so Require needs a single test to refuse either.
std::string ReadTrimmed(const JsonValue& root, std::string_view key) {
  std::optional<std::string> v = ReadString(root, key);
  return v ? Trim(*v) : std::string();
}

void Require(const std::string& value, const char* message) {
  if (value.empty()) throw InvalidArgumentError(message, "json");
}

// An optional name, trimmed: absent or null gives the default, so only a blank string ends up empty.
std::string ReadName(const JsonValue& root, std::string_view key, const char* defaultValue) {
  std::optional<std::string> v = ReadString(root, key);
  return v ? Trim(*v) : std::string(defaultValue);
}

}  // namespace

// Case and outer blanks don't matter: " Robust " selects Robust. A blank word counts as absent,
// while an unknown one is refused with the text quoted as it was given.
FactorNormalizeMethod NativeIcAnalysisSettings::ParseFactorNormalizeMethod(const std::optional<std::string>& text) {
  if (!text || IsBlank(*text)) return FactorNormalizeMethod::None;
  const std::string word = ToLowerInvariant(TrimView(*text));
  if (word == "none") return FactorNormalizeMethod::None;
  if (word == "standard") return FactorNormalizeMethod::Standard;
  if (word == "robust") return FactorNormalizeMethod::Robust;
  throw InvalidArgumentError("Unsupported factorNormalizeMethod: " + *text + ". Supported values: none, standard, robust.");
}

TimeSegmentAggregationMethod NativeIcAnalysisSettings::ParseSegmentAggregationMethod(
    const std::optional<std::string>& text) {
  if (!text || IsBlank(*text)) return TimeSegmentAggregationMethod::Sum;
  if (ToLowerInvariant(TrimView(*text)) == "sum") return TimeSegmentAggregationMethod::Sum;
  throw InvalidArgumentError("Unsupported segmentReturnAggregationMethod: " + *text + ". Supported value: sum.");
}

// The path serves only the error message, for example "segments.train[0]" for the start of a
// segment named train.
std::optional<DateTime> NativeIcAnalysisSettings::ReadNullableDateTime(const JsonValue& element, std::string_view path) {
  if (element.IsNull()) return std::nullopt;
  if (!element.IsString()) throw InvalidArgumentError("Property " + std::string(path) + " must be string or null.");
  return DateText::ParseUtcClock(TrimView(element.Text()));
}

std::optional<std::vector<IcTimeSegment>> NativeIcAnalysisSettings::ReadSegments(const JsonValue& object,
                                                                                 std::string_view key) {
  const JsonValue* v = FindPresentProperty(object, key);
  // No property gives nullopt, whereas an empty object gives a list that is present but has no
  // segments.
  if (v == nullptr) return std::nullopt;
  const std::string property = "Property " + std::string(key);
  if (!v->IsObject()) throw InvalidArgumentError(property + " must be an object.");
  std::vector<IcTimeSegment> segments;
  segments.reserve(v->Members().size());
  for (const JsonMember& m : v->Members()) {
    std::string name = Trim(m.name);
    if (name.empty()) throw InvalidArgumentError(property + " contains empty segment name.");
    const std::string path = std::string(key) + "." + name;
    // Exactly two elements are needed, so an open bound must be written as null: [null,
    // "2024-01-31"] has no start. Start and end are not compared here.
    if (!m.value.IsArray() || m.value.Elements().size() != 2)
      throw InvalidArgumentError("Property " + path + " must be [start, end].");
    std::optional<DateTime> start = ReadNullableDateTime(m.value.Elements()[0], path + "[0]");
    std::optional<DateTime> end = ReadNullableDateTime(m.value.Elements()[1], path + "[1]");
    segments.push_back(IcTimeSegment{std::move(name), start, end});
  }
  return segments;
}

NativeIcAnalysisSettings NativeIcAnalysisSettings::Read(const JsonValue& root) {
  NativeIcAnalysisSettings s;
  // Its type is checked here, its word only after the segments.
  std::optional<std::string> aggregation = ReadString(root, "segmentReturnAggregationMethod");
  // The defaults passed here repeat the member initialisers in the header. Change both together,
  // or default-built settings will differ from those read from a configuration without the keys.
  s.DropNa = ReadBool(root, "dropNa", false);
  s.AnnualizationFactor = ReadDouble(root, "annualizationFactor", 252);
  s.ParallelByDate = ReadBool(root, "parallelByDate", true);
  s.MaxDegreeOfParallelism = ReadInt(root, "maxDegreeOfParallelism", 0);
  s.WinsorizeLimits = ReadDouble(root, "winsorizeLimits", 0);
  s.StandardizeFactorByDate = ReadBool(root, "standardizeFactorByDate", false);
  s.FactorNormalizeMethod = ParseFactorNormalizeMethod(ReadString(root, "factorNormalizeMethod"));
  s.FactorNormalizeQ = ReadDouble(root, "factorNormalizeQ", 0.05);
  s.QuantileGroups = ReadInt(root, "quantileGroups", 5);
  s.Segments = ReadSegments(root, "segments");
  // Parsed last, so a bad segment is reported ahead of an unknown aggregation word.
  s.SegmentReturnAggregationMethod = ParseSegmentAggregationMethod(aggregation);
  return s;
}

// A plain copy, member by member. A new setting has to be added here as well as in Read, or the
// analysis would run with the option's default whatever the configuration says.
IcAnalysisOptions NativeIcAnalysisSettings::ToAnalysisOptions() const {
  IcAnalysisOptions o;
  o.DropNa = DropNa;
  o.AnnualizationFactor = AnnualizationFactor;
  o.ParallelByDate = ParallelByDate;
  o.MaxDegreeOfParallelism = MaxDegreeOfParallelism;
  o.WinsorizeLimits = WinsorizeLimits;
  o.StandardizeFactorByDate = StandardizeFactorByDate;
  o.FactorNormalizeMethod = FactorNormalizeMethod;
  o.FactorNormalizeQ = FactorNormalizeQ;
  o.QuantileGroups = QuantileGroups;
  o.Segments = Segments;
  o.SegmentReturnAggregationMethod = SegmentReturnAggregationMethod;
  return o;
}

NativeAnalyzeIcConfig NativeAnalyzeIcConfig::Parse(std::string_view text) {
  JsonDocument doc = ParseConfigDocument(text);
  const JsonValue& root = doc.Root();
  // Both names are read before either is required, so a labelColumn of the wrong type is reported
  // ahead of a missing factorColumn.
  std::string factorColumn = ReadTrimmed(root, "factorColumn");
  std::string labelColumn = ReadTrimmed(root, "labelColumn");
  Require(factorColumn, "Property factorColumn is required.");
  Require(labelColumn, "Property labelColumn is required.");
  NativeAnalyzeIcConfig c;
  // The cast limits the assignment to the shared base part; the two column names belong to the
  // derived type and are moved in afterwards.
  static_cast<NativeIcAnalysisSettings&>(c) = Read(root);
  c.FactorColumn = std::move(factorColumn);
  c.LabelColumn = std::move(labelColumn);
  return c;
}

NativeComputeIcSummaryConfig NativeComputeIcSummaryConfig::Parse(std::string_view text) {
  JsonDocument doc = ParseConfigDocument(text);
  const JsonValue& root = doc.Root();
  std::string factor = ReadTrimmed(root, "factor");
  std::string label = ReadTrimmed(root, "label");
  Require(factor, "Property factor is required.");
  Require(label, "Property label is required.");
  // An absent factorName becomes "factor" and passes the check below, but "  " trims to an empty
  // string and is refused.
  std::string factorName = ReadName(root, "factorName", "factor");
  std::string labelName = ReadName(root, "labelName", "label");
  Require(factorName, "Property factorName cannot be empty.");
  Require(labelName, "Property labelName cannot be empty.");
  NativeComputeIcSummaryConfig c;
  static_cast<NativeIcAnalysisSettings&>(c) = Read(root);
  c.Factor = std::move(factor);
  c.Label = std::move(label);
  c.FactorName = std::move(factorName);
  c.LabelName = std::move(labelName);
  return c;
}

}  // namespace vantor
