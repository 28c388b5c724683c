/*
 * One shared table pairs an expression with the kind of error and the text that compiling it must
 * produce. A test hands the expression to the engine's Compile, turns the format flag into an
 * ErrorKind and compares the error with the stored message. No data is evaluated, so an entry
 * belongs here only if the call can be rejected from its argument shapes and literal values alone.
 * The entries are independent of each other and their order carries no meaning.
 */
#pragma once

// Calls of the Qa-compatible names that fail when they are compiled: a format error (argument shapes
// and literals) or an out-of-range error (values), and the text the caller receives.

namespace vantor::testing {

// A plain aggregate of literals, which lets the table be constexpr. The members are filled by
// position, so reordering them means reordering the values of the table too. The strings are
// literals with static lifetime and nothing here owns or frees them.
struct QaCallFailure {
  const char* expression;  // over the fields $x and $y
  // Selects the expected kind: true is ErrorKind::Format, false is ErrorKind::ArgumentOutOfRange.
  // A fractional literal where an integer is needed counts as a value error, hence false for
  // TSSum($x, 2.5), while the non-literal $y in the same place is a format error and true.
  bool format;
  // The text includes the suffix naming the parameter where there is one. That name need not be
  // the one in the usage text: integer conversion reports 'v' whichever argument it reads, and
  // TSSma reports 'm2' or 'alpha' in its three-argument form. Argument positions in messages count
  // from 0, so $x is argument 0 and the window is argument 1.
  const char* message;
};

inline constexpr QaCallFailure kQaCallFailures[] = {
      {"TSSum($x, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSSum($x, 2.5)", false, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSSum($x, $y)", true, "TSSum argument 1 must be a numeric literal."},
      {"TSSum($x, 5, 1)", true, "TSSum expects 1 or 2 expression args: TSSum(x[, p])."},
      {"TSSum($x, 'a')", true, "TSSum expects 1 or 2 expression args: TSSum(x[, p])."},
      {"TSSumAcc($x, 1, 2)", true, "TSSumAcc expects 1 or 2 expression args: TSSumAcc(x[, p])."},
      {"TSMean($x, -1)", false, "p must be > 0. (Parameter 'p')"},
      {"TSStd($x, 2, 3)", true, "TSStd expects 1 or 2 expression args: TSStd(x[, p])."},
      {"TSMad($x, 1, 2)", true, "TSMad expects 1 or 2 expression args: TSMad(x[, p])."},
      {"TSRank($x, 1, 2)", true, "TSRank expects 1 or 2 expression args: TSRank(x[, p])."},
      {"TSVar($x, 5, -1)", false, "ddof must be >= 0. (Parameter 'ddof')"},
      {"TSVar($x, 5, 0.5)", false, "Expected an integer, got 0.5. (Parameter 'v')"},
      {"TSVar($x, 5, 1, 2)", true, "TSVar expects 1 to 3 expression args: TSVar(x[, p[, ddof]])."},
      {"TSZScore($x, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSZScore($x, 1, 2)", true, "TSZScore expects 1 or 2 expression args: TSZScore(x[, p])."},
      {"TSCount($x, 3, 1)", true, "TSCount expects 1 or 2 expression args: TSCount(cond[, p])."},
      {"TSCount($x, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSCorr($x)", true, "TSCorr expects 2 or 3 expression args: TSCorr(x, y[, p])."},
      {"TSCorr($x, $y, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSQuantile($x)", true, "TSQuantile expects 2 or 3 expression args: TSQuantile(x, p_or_q[, q_or_p])."},
      {"TSQuantile($x, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSQuantile($x, 2.5)", false, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSQuantile($x, 0.5, 1)", false, "p must be > 0. (Parameter 'p')"},
      {"TSQuantile($x, 5, 1.5)", false, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSQuantile($x, -2, 7)", false, "p must be > 0. (Parameter 'p')"},
      {"TSPercentile($x, 1.5)", false, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSPercentile($x, -0.1, 3)", false, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSPercentile($x, 0.5, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSPercentile($x)", true, "TSPercentile expects 2 or 3 expression args: TSPercentile(x, q[, p])."},
      {"TSSma($x, 0, 1)", false, "m must be non-zero. (Parameter 'm2')"},
      {"TSSma($x, 1, 3)", false, "n/m must be in (0, 1]. (Parameter 'alpha')"},
      {"TSSma($x, 3, 0)", false, "n/m must be in (0, 1]. (Parameter 'alpha')"},
      {"TSSma($x, 3, -1)", false, "n/m must be in (0, 1]. (Parameter 'alpha')"},
      {"TSSma($x, 0)", false, "m must be > 0. (Parameter 'm')"},
      {"TSSma($x, 2.5)", false, "Expected an integer, got 2.5. (Parameter 'v')"},
      {"TSSma($x)", true, "TSSma expects 2 or 3 expression args: TSSma(x, m[, n])."},
      {"TSMacdCompat($x, 0)", false, "short_window must be > 0. (Parameter 'short_window')"},
      {"TSMacdCompat($x, 12, -1)", false, "long_window must be > 0. (Parameter 'long_window')"},
      {"TSMacdCompat($x, 1, 2, 3)", true,
       "TSMacdCompat expects 1 to 3 expression args: TSMacdCompat(price[, short, long])."},
      {"TSRsiCompat($x, 0)", false, "window must be > 0. (Parameter 'window')"},
      {"TSRsiCompat($x, 1, 2)", true, "TSRsiCompat expects 1 or 2 expression args: TSRsiCompat(price[, window])."},
      {"TSSequence(0)", false, "n must be > 0. (Parameter 'n')"},
      {"TSSequence($x)", true, "TSSequence argument 0 must be a numeric literal."},
      {"TSSequence(3, 4)", true, "TSSequence expects 1 expression args and 0 string args, got 2 expr and 0 string."},
      {"CSMaxN($x)", true, "CSMaxN expects 2 or 3 expression args."},
      {"CSMaxN($x, $y, $x, $y)", true, "CSMaxN expects 2 or 3 expression args."},
      {"CSMinN($x, 'a')", true, "CSMinN expects 2 or 3 expression args."},
      {"CSSqrt($x, 'a')", true, "CSSqrt expects 1 expression args and 0 string args, got 1 expr and 1 string."},
      {"CSPow($x)", true, "CSPow expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSPctChange($x, 1.5)", false, "Expected an integer, got 1.5. (Parameter 'v')"},
      {"TSPctChange($x, $y)", true, "TSPctChange argument 1 must be a numeric literal."},
      {"TSArgMax($x)", true, "TSArgMax expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSHighDay($x, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSProd($x, -1)", false, "p must be > 0. (Parameter 'p')"},
      {"TSDecayLinear($x, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSSumIf($x, 0, $y)", false, "p must be > 0. (Parameter 'p')"},
      {"TSSumIf($x, 3)", true, "TSSumIf expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSFilter($x)", true, "TSFilter expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      {"TSCovariance($x, $y, 0)", false, "p must be > 0. (Parameter 'p')"},
      {"TSRegBeta($y, $x)", true, "TSRegBeta expects 3 expression args and 0 string args, got 2 expr and 0 string."},
      {"TSRegResi($y, $x, 1.5)", false, "Expected an integer, got 1.5. (Parameter 'v')"},
      {"TSBbUpper($x)", true, "TSBbUpper expects 2 expression args and 0 string args, got 1 expr and 0 string."},
      // Two bad parameters: the order of reading and checking decides which one is reported.
      {"TSQuantile($x, 0, NaN)", false, "Value must be a finite number. (Parameter 'v')"},
      {"TSQuantile($x, 0.5, 0.5)", false, "p must be > 0. (Parameter 'p')"},
      {"TSSma($x, 0, NaN)", false, "Value must be a finite number. (Parameter 'v')"},
      {"TSPercentile($x, 2, 0)", false, "q must be in [0, 1]. (Parameter 'q')"},
      {"TSVar($x, 0, -1)", false, "p must be > 0. (Parameter 'p')"},
      {"TSMacdCompat($x, 0, 0)", false, "short_window must be > 0. (Parameter 'short_window')"},
};

}  // namespace vantor::testing
