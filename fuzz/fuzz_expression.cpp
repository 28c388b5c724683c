// Expression text: compiled by an engine with alias templates and a custom operator over every registered
// operator, then evaluated over a small fixed panel on one instrument, across the workspace, on a row range
// and in float32 arithmetic. A compile or evaluation error must be a FactorError; anything else is a fault.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/factor_engine.h"
#include "extension/factor_extension_registry.h"

namespace {

using namespace vantor;

class Identity : public FactorOperatorBase {
 public:
  FactorSeries Evaluate(const FactorOperatorContext& c, std::span<const FactorSeries> args) const override {
    return args.empty() ? FactorSeries::Scalar(1.0, c.Data->Length()) : args[0];
  }
};

struct Fixture {
  std::unique_ptr<FactorEngine> engine;
  FactorDataPtr data;
  FactorWorkspacePtr workspace;

  Fixture() {
    auto registry = std::make_shared<FactorOperatorRegistry>();
    FactorExtensionRegistry::RegisterDefaults(registry);
    registry->Register("Op", [](const FactorOperatorCreateContext&) { return std::make_shared<Identity>(); });
    parsing::AliasTemplateMap templates = {{"Sq(x)", "x * x"},        {"Pair(a, b)", "Mean(a, b) + Sq(a)"},
                                           {"Rec(x)", "Rec(x)"},       {"Str(s)", "Feature(s)"},
                                           {"Nil()", "$a"},            {"lib.Twice(x)", "x + x"},
                                           {"Mean(x)", "Mean(x, 3)"}};
    engine = std::make_unique<FactorEngine>(registry, &templates);
    const int32_t rows = 12;
    std::vector<double> a, b, v;
    std::vector<DateTime> dates;
    for (int32_t i = 0; i < rows; ++i) {
      a.push_back(i % 5 == 3 ? NAN : i * 0.5 - 2);
      b.push_back((i * 7) % 11);
      v.push_back(1000 + 37 * i);
      dates.push_back(DateTime{(i + 738000) * DateTime::kTicksPerDay + (i % 3) * DateTime::kTicksPerHour});
    }
    auto D = [](std::vector<double> x) { return DoubleArray::FromVector(std::move(x)); };
    FieldList fields = {{"a", D(a)},     {"b", D(b)},    {"close", D(b)}, {"open", D(a)},
                        {"high", D(v)},  {"low", D(b)},  {"volume", D(v)}};
    data = std::make_shared<const FactorData>(fields, "X", Array<DateTime>::FromVector(dates));
    FieldList other = {{"a", D(b)},    {"b", D(a)},    {"close", D(a)}, {"open", D(b)},
                       {"high", D(v)}, {"low", D(a)},  {"volume", D(b)}};
    auto bench = std::make_shared<const FactorData>(other, "BENCH", Array<DateTime>::FromVector(dates));
    auto ws = std::make_shared<FactorWorkspace>(WorkspaceCrossInstrumentMode::Union);
    ws->Add("X", data);
    ws->Add("BENCH", bench);
    workspace = ws;
  }
};

[[noreturn]] void Fault(const char* what, const std::exception& e, const std::string& text) {
  std::fprintf(stderr, "%s: %s\nexpression: %s\n", what, e.what(), text.c_str());
  std::abort();
}

// Built before the first input and destroyed at exit: the registry's nodes live in TBB's allocator, which
// the leak checker cannot scan, so a fixture that outlived the run would show their strings as leaks.
std::unique_ptr<Fixture> fixture;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = std::make_unique<Fixture>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  Fixture* f = fixture.get();
  std::string text(reinterpret_cast<const char*>(bytes), size);
  CompiledFactorPtr factor;
  try {
    factor = f->engine->Compile(text);
  } catch (const FactorError&) {
    return 0;
  } catch (const std::exception& e) {
    Fault("compile raised a non-FactorError", e, text);
  }
  for (int way = 0; way < 4; ++way) {
    try {
      if (way == 0) factor->Evaluate(f->data);
      if (way == 1) factor->Evaluate(f->data, f->workspace);
      if (way == 2) factor->Evaluate(f->data, nullptr, 3, 9);
      if (way == 3) factor->Evaluate(f->data, f->workspace, std::nullopt, std::nullopt, true);
    } catch (const FactorError&) {
    } catch (const std::exception& e) {
      Fault("evaluation raised a non-FactorError", e, text);
    }
  }
  // Every input is new text: without this the compile cache would grow for the whole run.
  f->engine->ClearCompilationCache();
  return 0;
}
