/*
 * Turns the token stream into a node tree with a state machine. current_ is the single token of
 * lookahead, value_ the operand finished last, and stack_ holds the constructs still waiting for
 * an operand. An operand passes through the modes from tightest to loosest binding: power, prefix
 * operators, two-operand operators, then delivery to the enclosing comparison, parenthesis, call
 * or the end of input. Calls collect their arguments in calls_ and get their node from the
 * resolver. Each node is recorded through Register, whose order later gives the node numbers.
 */
#include "parsing/expression_compiler.h"

#include <cmath>
#include <limits>

#include "core/errors.h"
#include "core/text.h"
#include "nodes/elementwise_nodes.h"

namespace vantor::parsing {

namespace {

constexpr const char* kTooDeep = "Expression is nested too deeply (maximum depth 512).";

bool IsComparison(TokenKind k) {
  return k == TokenKind::Greater || k == TokenKind::GreaterEqual || k == TokenKind::Less ||
         k == TokenKind::LessEqual || k == TokenKind::EqualEqual || k == TokenKind::NotEqual;
}

CompareOp ToCompareOp(TokenKind k) {
  switch (k) {
    case TokenKind::Greater: return CompareOp::Greater;
    case TokenKind::GreaterEqual: return CompareOp::GreaterEqual;
    case TokenKind::Less: return CompareOp::Less;
    case TokenKind::LessEqual: return CompareOp::LessEqual;
    case TokenKind::EqualEqual: return CompareOp::Equal;
    // Only NotEqual gets here: an operator is stored in a comparison frame only after IsComparison
    // accepted it.
    default: return CompareOp::NotEqual;
  }
}

// Binding level of a two-operand operator (tighter is higher); 0 for any other token.
int BinaryLevel(TokenKind k) {
  // Comparisons give 0 and so bind loosest, below & and |. `$a > 1 & $b > 2` therefore reads as
  // the chain `$a > (1 & $b) > 2`; each comparison needs its own parentheses to be joined by &.
  switch (k) {
    case TokenKind::Pipe: return 1;
    case TokenKind::Ampersand: return 2;
    case TokenKind::Plus:
    case TokenKind::Minus: return 3;
    case TokenKind::Star:
    case TokenKind::Slash: return 4;
    default: return 0;
  }
}

NodePtr MakeBinary(TokenKind op, NodePtr a, NodePtr b) {
  switch (op) {
    case TokenKind::Pipe: return std::make_shared<LogicalNode>(std::move(a), std::move(b), LogicalOp::Or);
    case TokenKind::Ampersand: return std::make_shared<LogicalNode>(std::move(a), std::move(b), LogicalOp::And);
    case TokenKind::Plus: return std::make_shared<BinaryNumericNode>(std::move(a), std::move(b), BinaryNumericOp::Add);
    case TokenKind::Minus: return std::make_shared<BinaryNumericNode>(std::move(a), std::move(b), BinaryNumericOp::Sub);
    case TokenKind::Star: return std::make_shared<BinaryNumericNode>(std::move(a), std::move(b), BinaryNumericOp::Mul);
    // Slash is the one kind left, since only tokens with a non-zero BinaryLevel are stored in a
    // Binary frame.
    default: return std::make_shared<BinaryNumericNode>(std::move(a), std::move(b), BinaryNumericOp::Div);
  }
}

}  // namespace

ExpressionCompiler::ExpressionCompiler(std::string_view expression, FactorOperatorRegistryPtr registry)
    : tokenizer_(expression), resolver_(std::move(registry)) {
  Advance();
}

void ExpressionCompiler::Advance() { current_ = tokenizer_.Next(); }

void ExpressionCompiler::Expect(TokenKind kind) {
  // On success current_ is already the token after the expected one. Expecting End is fine too, as
  // the tokenizer returns End again when asked past the end.
  if (current_.Kind != kind)
    throw FormatError(std::string("Expected ") + TokenKindName(kind) + " but got " + current_.ToString() + ".");
  Advance();
}

ExpressionCompiler::Value ExpressionCompiler::Register(NodePtr node, int32_t height) {
  // Height 512 passes and 513 throws. Operands are registered before the node that uses them, so a
  // node's number is higher than those of its operands.
  if (height > kMaxDepth) throw FormatError(kTooDeep);
  nodes_.push_back(node);
  return {std::move(node), height};
}

// Limits constructs that are still open, which Register cannot do: a run of `(` has produced no
// node whose height could be tested. Each call must be paired with one Leave when the construct
// closes.
void ExpressionCompiler::Enter() {
  // Each open construct adds a level to the finished tree, so this fails no tree within the limit.
  if (++nesting_ > kMaxDepth) throw FormatError(kTooDeep);
}

void ExpressionCompiler::PushFrame(FrameKind kind, TokenKind op) {
  Frame f;
  f.Kind = kind;
  f.Op = op;
  stack_.push_back(std::move(f));
}

// Comparison binds loosest, so its frame goes under everything else in an expression and receives
// the operand once the tighter operators are done.
void ExpressionCompiler::PushExpression() { PushFrame(FrameKind::Comparison); }

ExpressionCompiler::Result ExpressionCompiler::Compile() {
  stack_.clear();
  stack_.reserve(16);
  // The bottom frame makes the finished expression meet a check for End, so trailing tokens are
  // refused.
  PushFrame(FrameKind::Top);
  PushExpression();
  Mode mode = Mode::StartUnary;
  while (mode != Mode::Done) {
    switch (mode) {
      case Mode::StartUnary:
        while (current_.Kind == TokenKind::Plus) Advance();
        // The mode stays StartUnary, so prefixes pile up: `-~$x` pushes Minus, then Tilde, and
        // HaveUnary unwinds them innermost first. A unary plus leaves no node at all.
        if (current_.Kind == TokenKind::Minus || current_.Kind == TokenKind::Tilde) {
          Enter();
          PushFrame(FrameKind::Unary, current_.Kind);
          Advance();
          break;
        }
        mode = StartPrimary();
        break;
      case Mode::HavePrimary:
        // The exponent restarts at StartUnary, which allows `2 ** -1` and makes the operator
        // right-associative: `2 ** 3 ** 2` is 2 ** 9 = 512. The Power frame lies above an earlier
        // minus, so `-2 ** 2` is -(2 ** 2) = -4.
        if (current_.Kind == TokenKind::Power) {
          Advance();
          Enter();
          Frame f;
          f.Kind = FrameKind::Power;
          f.Left = std::move(value_);
          stack_.push_back(std::move(f));
          mode = Mode::StartUnary;
        } else {
          mode = Mode::HaveUnary;
        }
        break;
      case Mode::HaveUnary: {
        Frame& top = stack_.back();
        // The mode is left unchanged after a wrap, so the loop returns here until the top frame is
        // neither Unary nor Power.
        if (top.Kind == FrameKind::Unary) {
          NodePtr node = top.Op == TokenKind::Minus ? NodePtr(std::make_shared<NegateNode>(value_.Node))
                                                    : NodePtr(std::make_shared<NotNode>(value_.Node));
          int32_t height = Above(value_);
          stack_.pop_back();
          Leave();
          value_ = Register(std::move(node), height);
        } else if (top.Kind == FrameKind::Power) {
          NodePtr node = std::make_shared<BinaryNumericNode>(top.Left.Node, value_.Node, BinaryNumericOp::Power);
          // The node and height must be taken before pop_back, because top refers to the frame
          // being removed.
          int32_t height = Above(top.Left, value_);
          stack_.pop_back();
          Leave();
          value_ = Register(std::move(node), height);
        } else {
          mode = Mode::Reduce;
        }
        break;
      }
      case Mode::Reduce:
        mode = ReduceOperand();
        break;
      case Mode::Deliver:
        mode = DeliverValue();
        break;
      case Mode::Done:
        break;
    }
  }
  // Numbers follow registration order and include literals that a builder has turned into plain
  // parameters. `Mean($close, 5)` gives $close 0, the literal 5 number 1 and the mean 2, so
  // NodeCount is 3 although the mean node keeps only $close as operand.
  for (size_t i = 0; i < nodes_.size(); ++i) nodes_[i]->Id = static_cast<int32_t>(i);
  stack_.clear();
  calls_.clear();
  return {std::move(value_.Node), static_cast<int32_t>(nodes_.size())};
}

ExpressionCompiler::Mode ExpressionCompiler::StartPrimary() {
  switch (current_.Kind) {
    case TokenKind::Number: {
      // The payload is copied out first because Advance overwrites current_.
      double v = current_.Number;
      Advance();
      value_ = Register(std::make_shared<ConstNode>(v), 0);
      return Mode::HavePrimary;
    }
    case TokenKind::Field: {
      std::string name = current_.Text.value_or("");
      Advance();
      value_ = Register(std::make_shared<FieldNode>(std::move(name)), 0);
      return Mode::HavePrimary;
    }
    case TokenKind::LParen: {
      Advance();
      Enter();
      PushFrame(FrameKind::Paren);
      PushExpression();
      return Mode::StartUnary;
    }
    // Reached by a string at top level or inside a larger expression, as in `1 + 'a'`; one that
    // begins an argument is taken by StartArgument.
    case TokenKind::String:
      throw FormatError("String literal is only valid as an operator argument (e.g. Feature('close')).");
    case TokenKind::Identifier: {
      std::string name = current_.Text.value_or("");
      Advance();
      // These words are matched in any case and before the test for a parenthesis, so an operator
      // with such a name cannot be called.
      if (EqualsIgnoreCase(name, "True") || EqualsIgnoreCase(name, "False")) {
        value_ = Register(std::make_shared<BoolConstNode>(EqualsIgnoreCase(name, "True")), 0);
        return Mode::HavePrimary;
      }
      if (EqualsIgnoreCase(name, "NaN")) {
        value_ = Register(std::make_shared<ConstNode>(std::numeric_limits<double>::quiet_NaN()), 0);
        return Mode::HavePrimary;
      }
      if (EqualsIgnoreCase(name, "Inf") || EqualsIgnoreCase(name, "Infinity")) {
        value_ = Register(std::make_shared<ConstNode>(std::numeric_limits<double>::infinity()), 0);
        return Mode::HavePrimary;
      }
      if (current_.Kind != TokenKind::LParen)
        throw FormatError("Unexpected identifier '" + name + "'. Only operator calls are supported.");
      Expect(TokenKind::LParen);
      // The Call frame and the calls_ entry are pushed together and popped together in
      // AfterArgument; DeliverValue relies on calls_.back() belonging to the top Call frame.
      PushFrame(FrameKind::Call);
      calls_.emplace_back().Name = std::move(name);
      // An empty argument list must skip StartArgument, which would try to read `)` as an operand.
      if (current_.Kind == TokenKind::RParen) return AfterArgument();
      return StartArgument();
    }
    default:
      throw FormatError("Unexpected token: " + current_.ToString() + ".");
  }
}

ExpressionCompiler::Mode ExpressionCompiler::StartArgument() {
  // A string has to be the whole argument: after it AfterArgument accepts only a comma or `)`. It
  // adds nothing to the call's height.
  if (current_.Kind == TokenKind::String) {
    calls_.back().Args.push_back(CallArg::FromString(current_.Text.value_or("")));
    Advance();
    return AfterArgument();
  }
  // The matching Leave is in the Call case of DeliverValue.
  Enter();
  PushExpression();
  return Mode::StartUnary;
}

ExpressionCompiler::Mode ExpressionCompiler::AfterArgument() {
  PendingCall& call = calls_.back();
  // A comma demands another argument, so `Mean($x,)` fails on the `)`.
  if (!call.Args.empty() && current_.Kind == TokenKind::Comma) {
    Advance();
    return StartArgument();
  }
  Expect(TokenKind::RParen);
  NodePtr node = resolver_.BuildCall(call.Name, call.Args);
  // ArgHeight starts at -1, so a call without expression arguments, such as `Feature('close')`,
  // has height 0 like any leaf. It is read before pop_back destroys the entry.
  int32_t height = call.ArgHeight + 1;
  calls_.pop_back();
  stack_.pop_back();
  value_ = Register(std::move(node), height);
  return Mode::HavePrimary;
}

// A finished unary-level operand: build the pending two-operand nodes that bind at least as tightly
// as the next operator, in the order recursive descent would build them.
ExpressionCompiler::Mode ExpressionCompiler::ReduceOperand() {
  const int level = BinaryLevel(current_.Kind);
  // Equal levels reduce too, which gives left association: in `8 - 3 - 2` the second minus first
  // builds 8 - 3. In `a + b * c` level 4 is above 3, so the sum keeps waiting. Level 0 drains
  // every Binary frame on top.
  while (stack_.back().Kind == FrameKind::Binary && level <= stack_.back().Level) {
    Frame& top = stack_.back();
    int32_t height = Above(top.Left, value_);
    NodePtr node = MakeBinary(top.Op, std::move(top.Left.Node), std::move(value_.Node));
    stack_.pop_back();
    value_ = Register(std::move(node), height);
  }
  if (level == 0) return Mode::Deliver;
  // After the loop a Binary frame below this one has a lower level, so at most four are stacked in
  // a row and no Enter is needed. Long chains are bounded by height instead: 512 pluses in a row
  // pass, one more throws.
  Frame f;
  f.Kind = FrameKind::Binary;
  f.Level = level;
  f.Op = current_.Kind;
  f.Left = std::move(value_);
  stack_.push_back(std::move(f));
  Advance();
  return Mode::StartUnary;
}

ExpressionCompiler::Mode ExpressionCompiler::DeliverValue() {
  // The reference holds while stack_ is unchanged; Register only appends to nodes_.
  Frame& top = stack_.back();
  switch (top.Kind) {
    case FrameKind::Comparison: {
      if (top.State == 0) {
        top.Left = std::move(value_);
        // Without a comparison the frame adds nothing: the operand goes on to the enclosing frame
        // with its height unchanged.
        if (!IsComparison(current_.Kind)) {
          value_ = std::move(top.Left);
          stack_.pop_back();
          return Mode::Deliver;
        }
      } else if (top.State == 1) {
        top.Right = std::move(value_);
        int32_t height = Above(top.Left, top.Right);
        top.Chain = Register(std::make_shared<CompareNode>(top.Left.Node, top.Right.Node, ToCompareOp(top.Op)), height);
      } else {
        // a < b < c is (a < b) & (b < c), with b one shared node.
        top.Right.Node->Shared = true;
        Value next = std::move(value_);
        Value cmp = Register(std::make_shared<CompareNode>(top.Right.Node, next.Node, ToCompareOp(top.Op)),
                             Above(top.Right, next));
        int32_t height = Above(top.Chain, cmp);
        top.Chain = Register(std::make_shared<LogicalNode>(top.Chain.Node, cmp.Node, LogicalOp::And), height);
        // The newest operand becomes the middle one of a possible next link: a further `< d` would
        // add c < d and mark c as shared.
        top.Right = std::move(next);
      }
      if (IsComparison(current_.Kind)) {
        // Overwritten only now, since the nodes above still needed the operator to the left of the
        // operand just delivered.
        top.Op = current_.Kind;
        top.State = top.State == 0 ? 1 : 2;
        Advance();
        return Mode::StartUnary;
      }
      value_ = std::move(top.Chain);
      stack_.pop_back();
      return Mode::Deliver;
    }
    case FrameKind::Paren: {
      Expect(TokenKind::RParen);
      stack_.pop_back();
      Leave();
      // Parentheses create no node and so bypass Register; the limit is tested here for the level
      // they add. Going on as a primary lets `(a + b) ** 2` raise the whole sum.
      if (value_.Height + 1 > kMaxDepth) throw FormatError(kTooDeep);
      ++value_.Height;
      return Mode::HavePrimary;
    }
    case FrameKind::Call: {
      PendingCall& call = calls_.back();
      if (value_.Height > call.ArgHeight) call.ArgHeight = value_.Height;
      call.Args.push_back(CallArg::FromExpr(std::move(value_.Node)));
      Leave();
      return AfterArgument();
    }
    case FrameKind::Top:
      Expect(TokenKind::End);
      return Mode::Done;
    // Binary, Unary and Power frames are resolved in the earlier modes and never lie on top at
    // delivery.
    default:
      throw InvalidOperationError("Unexpected parser state.");
  }
}

}  // namespace vantor::parsing
