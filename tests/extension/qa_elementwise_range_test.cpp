// A row range evaluated without a workspace reads only the rows its window pair declares: for the
// element-wise Qa operators that read other rows (the percentage change, the sequence), the range
// must equal the same rows of the full evaluation.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/factor_engine.h"
#include "extension/qa_elementwise_operators.h"
#include "test_util.h"

namespace vantor {
namespace {

FactorDataPtr Prices(int32_t n) {
  std::vector<double> close(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) close[static_cast<size_t>(i)] = 100 + std::sin(i * 0.7) * 10 + i;
  return std::make_shared<const FactorData>(FieldList{{"close", testing::Doubles(close)}}, "X", Array<DateTime>());
}

// Test names, so that nothing depends on how the operator set is registered.
FactorOperatorRegistryPtr Registry() {
  auto r = std::make_shared<FactorOperatorRegistry>();
  r->Register("PctT", [](const FactorOperatorCreateContext& c) {
    return std::make_shared<QaTsPctChangeOperator>(static_cast<int32_t>(c.Args[1].ConstNumber));
  });
  r->Register("SeqT", [](const FactorOperatorCreateContext& c) {
    return std::make_shared<QaSequenceOperator>(static_cast<int32_t>(c.Args[0].ConstNumber));
  });
  r->Register("MaxT", [](const FactorOperatorCreateContext& c) {
    return std::make_shared<QaNaryMinMaxOperator>(c.ExprCount, true);
  });
  return r;
}

TEST(QaElementwiseRange, RangeEqualsTheCutFullEvaluation) {
  FactorEngine engine(Registry());
  const FactorDataPtr data = Prices(60);
  const char* expressions[] = {
      "PctT($close, 3)",
      "PctT($close, -2)",
      "PctT(Ref($close, -1), -4)",
      "PctT(Ref($close, 2), 5)",
      "SeqT(50)",
      "SeqT(20) * $close",
      "MaxT($close, SeqT(30))",
      "PctT(SeqT(40), 1)",
  };
  const std::pair<int32_t, int32_t> ranges[] = {{10, 19}, {0, 5}, {40, 59}, {25, 25}};
  for (const char* text : expressions) {
    const CompiledFactorPtr f = engine.Compile(text);
    const FactorValue full = f->Evaluate(data);
    for (const auto& [start, end] : ranges) {
      const FactorValue part = f->Evaluate(data, nullptr, start, end);
      ASSERT_EQ(part.Length, end - start + 1) << text;
      for (int32_t i = start; i <= end; ++i) {
        const double a = part.Doubles[i - start], b = full.Doubles[i];
        EXPECT_TRUE((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0)
            << text << " row " << i << " of " << start << ".." << end << ": " << a << " vs " << b;
      }
    }
  }
}

}  // namespace
}  // namespace vantor
