#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/operator_registry.h"
#include "nodes/node.h"
#include "parsing/call_arg.h"
#include "parsing/operator_resolver.h"
#include "parsing/tokenizer.h"

namespace vantor::parsing {

// Parses one (alias-expanded) expression into a numbered node tree. Single use, one thread.
//
// The grammar is recursive, the parser is not: pending constructs live on an explicit stack, so no
// input can exhaust the host's stack. Trees deeper than kMaxDepth levels are rejected (a leaf is
// level 0; every node and every pair of parentheses adds a level above its deepest operand).
class ExpressionCompiler {
 public:
  static constexpr int32_t kMaxDepth = 512;

  struct Result {
    NodePtr Root;
    int32_t NodeCount = 0;
  };

  // Reads the first token, so an error in it is raised here.
  ExpressionCompiler(std::string_view expression, FactorOperatorRegistryPtr registry);

  Result Compile();

 private:
  struct Value {
    NodePtr Node;
    int32_t Height = 0;
  };
  enum class FrameKind { Top, Paren, Call, Comparison, Binary, Unary, Power };
  struct Frame {
    FrameKind Kind = FrameKind::Top;
    int Level = 0;  // Binary: 1 or, 2 and, 3 additive, 4 multiplicative
    int State = 0;  // Comparison: 0 first operand, 1 first right operand, 2 chained operand
    TokenKind Op = TokenKind::End;
    Value Left;   // Binary, Comparison: left operand; Power: the base
    Value Chain;  // Comparison: the conjunction so far
    Value Right;  // Comparison: the shared middle operand
  };
  // The open calls, innermost last; each has a Call frame on the stack.
  struct PendingCall {
    std::string Name;
    std::vector<CallArg> Args;
    int32_t ArgHeight = -1;
  };
  enum class Mode { StartUnary, HavePrimary, HaveUnary, Reduce, Deliver, Done };

  void Advance();
  void Expect(TokenKind kind);
  Value Register(NodePtr node, int32_t height);
  static int32_t Above(const Value& a) { return a.Height + 1; }
  static int32_t Above(const Value& a, const Value& b) { return (a.Height > b.Height ? a.Height : b.Height) + 1; }
  void Enter();
  void Leave() { --nesting_; }

  void PushExpression();
  void PushFrame(FrameKind kind, TokenKind op = TokenKind::End);
  Mode StartArgument();
  Mode AfterArgument();
  Mode StartPrimary();
  Mode ReduceOperand();
  Mode DeliverValue();

  Tokenizer tokenizer_;
  OperatorResolver resolver_;
  Token current_;
  std::vector<NodePtr> nodes_;
  std::vector<Frame> stack_;
  std::vector<PendingCall> calls_;
  Value value_;
  int32_t nesting_ = 0;
};

}  // namespace vantor::parsing
