/*
 * Adds columns computed from expressions to an imported workspace. ApplyComputedFields compiles
 * the name and expression pairs into plans, orders them so that a field comes after the computed
 * fields it reads, and applies them one by one. Each plan's columns are stored in the workspace
 * before the next plan is evaluated, which is how a later expression sees an earlier result.
 * Naming, compile and cycle errors come up before the workspace is touched, but an error while
 * applying leaves the fields of earlier plans in place.
 */
#include <algorithm>
#include <deque>

#include "core/errors.h"
#include "core/text.h"
#include "native/arrow_session_runner.h"
#include "native/native_call_context.h"

namespace vantor {

std::vector<ArrowSessionRunner::ComputedFieldPlan> ArrowSessionRunner::ResolveComputedFieldPlans(
    const StringDictionary& computedFields, NativeCallContext& context) {
  std::vector<ComputedFieldPlan> plans;
  plans.reserve(computedFields.Size());
  CaseInsensitiveSet names;
  for (const auto& [key, text] : computedFields.Entries()) {
    std::string name = FactorData::NormalizeFieldName(key);
    if (name.empty()) throw InvalidArgumentError("Computed field name cannot be empty.");
    // Names are compared after normalisation and without regard to case, so keys that differ only
    // in case are duplicates.
    if (!names.Add(name)) throw InvalidArgumentError("Duplicate computed field: " + name);
    std::string expression = Trim(text);
    if (expression.empty()) throw InvalidArgumentError("Computed field '" + name + "' expression cannot be empty.");
    CompiledFactorPtr compiled = context.GetOrCompile(expression);
    plans.push_back(ComputedFieldPlan{std::move(name), std::move(expression), std::move(compiled)});
  }
  // Every plan is compiled before any ordering, so a compile error wins over a cycle.
  if (plans.size() < 2) return plans;
  return OrderComputedFieldPlans(std::move(plans));
}

std::vector<ArrowSessionRunner::ComputedFieldPlan> ArrowSessionRunner::OrderComputedFieldPlans(
    std::vector<ComputedFieldPlan> plans) {
  const size_t n = plans.size();
  CaseInsensitiveMap<size_t> index;
  index.Reserve(n);
  for (size_t i = 0; i < n; ++i) index.Set(plans[i].Name, i);

  std::vector<std::vector<size_t>> dependents(n);
  std::vector<size_t> inDegree(n, 0);
  for (size_t i = 0; i < n; ++i) {
    for (const std::string& field : plans[i].Compiled->RequiredFields()) {
      // The required name is normalised in the same way as the plan names; otherwise a computed
      // field could be missed here and taken for a loaded one.
      const size_t* k = index.Find(FactorData::NormalizeFieldName(field));
      if (k == nullptr) continue;  // a loaded field
      if (*k == i) throw InvalidOperationError("Computed field '" + plans[i].Name + "' cannot reference itself.");
      // The edge runs from the field read to its reader: if a reads b, b lists a as a dependent
      // and a's in-degree goes up by one. A field listed twice adds two edges and two counts,
      // which still cancel out.
      dependents[*k].push_back(i);
      ++inDegree[i];
    }
  }

  // Topological sort: a field is queued once everything it reads has been placed. Starting in
  // input order keeps the result repeatable. If field 0 reads field 1 and field 2 reads no
  // computed field, the queue starts as 1, 2 and the order is 1, 2, 0.
  std::deque<size_t> queue;
  for (size_t i = 0; i < n; ++i)
    if (inDegree[i] == 0) queue.push_back(i);
  std::vector<size_t> order;
  order.reserve(n);
  while (!queue.empty()) {
    size_t k = queue.front();
    queue.pop_front();
    order.push_back(k);
    for (size_t d : dependents[k])
      if (--inDegree[d] == 0) queue.push_back(d);
  }
  // Fields on a cycle, and those that depend on one, never reach in-degree zero, so the order
  // comes out short.
  if (order.size() < n) throw InvalidOperationError("Computed fields dependency cycle detected.");

  std::vector<ComputedFieldPlan> ordered;
  ordered.reserve(n);
  for (size_t k : order) ordered.push_back(std::move(plans[k]));
  return ordered;
}

void ArrowSessionRunner::ApplyComputedFieldPlans(const std::shared_ptr<FactorWorkspace>& workspace,
                                                 const std::vector<ComputedFieldPlan>& plans, bool float32) {
  if (!workspace) throw ArgumentNullError("workspace");
  std::vector<std::string> instruments = workspace->Instruments();
  // A fixed ordinal order means the same instrument is named in an error however the workspace
  // lists them.
  std::sort(instruments.begin(), instruments.end(),
            [](const std::string& a, const std::string& b) { return CompareOrdinal(a, b) < 0; });
  std::vector<DoubleArray> columns(instruments.size());
  for (const ComputedFieldPlan& plan : plans) {
    // Every instrument is evaluated against the same workspace, in which none has this field yet.
    for (size_t i = 0; i < instruments.size(); ++i) {
      const FactorDataPtr& data = workspace->Get(instruments[i]);
      if (data->FindField(plan.Name) != nullptr)
        throw InvalidOperationError("Computed field '" + plan.Name + "' conflicts with an already loaded field on instrument '" +
                                    instruments[i] + "'.");
      FactorValue value = plan.Compiled->Evaluate(data, workspace, std::nullopt, std::nullopt, float32);
      columns[i] = value.Kind == FactorValueKind::Bool ? CompiledFactor::ToDoubleArray(value.Bools) : std::move(value.Doubles);
      // Checked before anything is stored: a column must have one value per row of its instrument.
      if (columns[i].IsNull() || columns[i].Size() != data->Length())
        throw InvalidOperationError("Computed field '" + plan.Name + "' returned " + FormatNumber(columns[i].Size()) +
                                    " values for instrument '" + instruments[i] + "', expected " +
                                    FormatNumber(data->Length()) + ".");
    }
    // Storing waits until every instrument has been evaluated, so if one fails, none has received
    // this field.
    for (size_t i = 0; i < instruments.size(); ++i) {
      const FactorDataPtr& data = workspace->Get(instruments[i]);
      // FactorData is held as const, so adding a column means building a new object from the
      // existing fields plus this one. Everything needed from `data` is read before Add replaces
      // the entry it may refer to.
      FieldList fields;
      fields.reserve(data->Fields().Size() + 1);
      for (const auto& [name, column] : data->Fields().Entries()) fields.emplace_back(name, column);
      fields.emplace_back(plan.Name, std::move(columns[i]));
      auto replaced = std::make_shared<const FactorData>(fields, data->Instrument(), data->Dates());
      workspace->Add(instruments[i], std::move(replaced));
    }
  }
}

ImportedWorkspace ArrowSessionRunner::ApplyComputedFields(ImportedWorkspace imported, NativeCallContext& context,
                                                          const StringDictionary& computedFields, bool float32) {
  std::vector<ComputedFieldPlan> plans = ResolveComputedFieldPlans(computedFields, context);
  // The plans change the workspace through its shared pointer, so the returned value carries the
  // new fields.
  ApplyComputedFieldPlans(imported.Workspace, plans, float32);
  return imported;
}

}  // namespace vantor
