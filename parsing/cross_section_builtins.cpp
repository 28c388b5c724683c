/*
 * Builds the nodes for the cross-section operators, instrument switching, masking and resampling,
 * and enters their builders in the operator table by name. Each builder checks the argument count
 * first, then takes each argument as the kind it needs, and finally creates the node.
 */
#include <memory>

#include "core/errors.h"
#include "nodes/cross_section_node.h"
#include "nodes/instrument_node_eval.h"
#include "nodes/t_resample_node.h"
#include "parsing/operator_factory.h"

namespace vantor::parsing {

namespace {

using F = OperatorFactory;

// Kind is a template parameter, so each operator gets its own plain function whose address can go
// into the table.
template <CrossSectionKind Kind>
NodePtr CrossSection(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 1);
  return std::make_shared<CrossSectionNode>(F::RequireExpr(args, 0), Kind);
}

// CSScale(x[, target_sum]): its own count message, since one or two arguments are accepted.
NodePtr CrossSectionScale(const std::string& name, CallArgs args) {
  if (args.size() != 1 && args.size() != 2)
    throw FormatError(name + " expects 1 or 2 args: " + name + "(x[, target_sum]).");
  const NodePtr& x = F::RequireExpr(args, 0);
  // CSScale(x) uses a target of 1.0, while CSScale(x, 100) passes 100 on.
  const double target = args.size() == 2 ? F::RequireNumber(args, 1) : 1.0;
  return std::make_shared<CrossSectionScaleNode>(x, target);
}

// The strings go to the nodes as written; they trim and validate them.
NodePtr ChangeInstrument(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 2);
  const std::string& instrument = F::RequireString(args, 0);
  const NodePtr& x = F::RequireExpr(args, 1);
  return std::make_shared<ChangeInstrumentNode>(instrument, x);
}

// The operands come in the opposite order to ChangeInstrument: expression first, then instrument.
NodePtr Mask(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 2);
  const NodePtr& x = F::RequireExpr(args, 0);
  const std::string& instrument = F::RequireString(args, 1);
  return std::make_shared<MaskNode>(x, instrument);
}

// Neither freq nor func has a default here, so a call must give all three arguments.
NodePtr TResample(const std::string& name, CallArgs args) {
  F::RequireArgCount(name, args, 3);
  const NodePtr& x = F::RequireExpr(args, 0);
  const std::string& freq = F::RequireString(args, 1);
  const std::string& func = F::RequireString(args, 2);
  return std::make_shared<TResampleNode>(x, freq, func);
}

}  // namespace

// Another one-argument CrossSectionKind operator needs only a line here; a different argument list
// needs its own builder.
void AddCrossSectionBuiltins(BuiltinTable& t) {
  t["CSRank"] = &CrossSection<CrossSectionKind::Rank>;
  t["CSMean"] = &CrossSection<CrossSectionKind::Mean>;
  t["CSStd"] = &CrossSection<CrossSectionKind::Std>;
  t["CSSkew"] = &CrossSection<CrossSectionKind::Skew>;
  t["CSKurt"] = &CrossSection<CrossSectionKind::Kurt>;
  t["CSMedian"] = &CrossSection<CrossSectionKind::Median>;
  t["CSZScore"] = &CrossSection<CrossSectionKind::Zscore>;
  t["CSScale"] = &CrossSectionScale;
  t["ChangeInstrument"] = &ChangeInstrument;
  t["Mask"] = &Mask;
  t["TResample"] = &TResample;
}

}  // namespace vantor::parsing
