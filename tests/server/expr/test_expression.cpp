/*
 * Checks the expression compiler and evaluator through expr::Compile and expr::Evaluate. A
 * parameterised table gives, for each text and value of x, either the exact result or the
 * character position at which compiling must fail. Further tests bind caller variables, plain
 * functions and closures with up to seven arguments, and check constant folding of pure calls,
 * left-to-right reads, shadowing of built-ins, malformed bindings and null arguments. The last
 * tests check that a decimal-comma locale does not change parsing, and replay the fuzzer's seed
 * corpus through the fuzzer entry point, which aborts on an inconsistent error position.
 */
#include "expr/expression.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

// Defined in the fuzz target, which is linked into this test and replayed by SeedsRunClean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// NaN never compares equal, so expected NaN results are checked with std::isnan instead of
// EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
    std::string name;
    std::string text;
    double x;
    double value;       // expected value when error is 0
    int error;          // expected error position, 0 when the text compiles
};

// error 0 marks a case that must compile, and value is then compared exactly.
Case ok(const char* name, std::string text, double x, double value) {
    return {name, std::move(text), x, value, 0};
}
// x and value are unused for failing cases, so they are zeroed.
Case err(const char* name, std::string text, int position) {
    return {name, std::move(text), 0.0, 0.0, position};
}

// A count of zero or less gives an empty string.
std::string repeat(const std::string& part, int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += part;
    return out;
}

// Each depth adds one pair of parentheses around x; for example, depth 3 gives "(((x)))".
std::string nested(int depth) {
    return repeat("(", depth) + "x" + repeat(")", depth);
}

// For example, 3 terms give "x+x+x", whose value is 3 when x is 1; a count below 1 still gives
// "x".
std::string sumOfX(int terms) {
    return "x" + repeat("+x", terms - 1);
}

const std::vector<Case>& cases() {
    // Built once on first use and kept for the whole run. Worked examples: "-2^2" gives 4 because
    // the sign is applied before the power, "2^3^2" is (2^3)^2 = 64, and each "x*x+x*x*(" level
    // adds 1 when x is 1, so 100 levels around the final x give 101. 12! = 479001600 fits in 32
    // bits while 13! does not, which yields infinity. An error position counts the characters
    // consumed, so "2*X" fails at 3.
    static const std::vector<Case> table = {
        // numbers and whitespace
        ok("integer", "42", 0, 42),
        ok("leading_point", ".5", 0, 0.5),
        ok("exponent", "1.5e3", 0, 1500),
        ok("negative_exponent", "25e-2", 0, 0.25),
        ok("hex_float", "0x1.8p1", 0, 3),
        ok("whitespace_everywhere", " \t\n\r2 *\tx\r\n ", 3, 6),
        ok("huge_literal_is_infinity", "1e999", 0, kInf),

        // precedence and associativity
        ok("linear", "2*x+1", 10, 21),
        ok("square", "x^2", 3, 9),
        ok("sign_binds_tighter_than_power_on_variable", "-x^2", 3, 9),
        ok("sign_binds_tighter_than_power", "-2^2", 0, 4),
        ok("power_is_left_associative", "2^3^2", 0, 64),
        ok("signed_exponent", "2^-1", 0, 0.5),
        ok("sign_run_odd", "-+--x", 5, -5),
        ok("sign_run_even", "--+x", 5, 5),
        ok("product_before_sum", "1+2*3", 0, 7),
        ok("parentheses", "(1+2)*3", 0, 9),
        ok("power_before_product", "2*3^2", 0, 18),
        ok("subtraction_left_associative", "1-2-3", 0, -4),
        ok("division_left_associative", "8/4/2", 0, 1),
        ok("remainder", "7%4", 0, 3),
        ok("remainder_is_fmod", "-7.5%2", 0, std::fmod(-7.5, 2)),
        ok("remainder_same_level_as_product", "2*7%4", 0, 2),
        ok("subtract_negated", "x--x", 2, 4),

        // operands computed before the operator, in every combination
        ok("both_operands_computed", "(x*2)-(x*3)", 1, -1),
        ok("left_operand_computed", "x*3-2", 1, 1),
        ok("right_operand_computed", "2-x*3", 1, -1),
        ok("quotient_of_computed", "(x+1)/(x+3)", 1, 0.5),
        ok("power_of_computed", "(x+1)^(x+2)", 1, 8),
        ok("remainder_of_computed", "(x+6)%(x+3)", 1, 3),
        ok("negated_computed", "-(x+1)", 1, -2),
        ok("function_of_computed", "sqrt(x+3)", 1, 2),
        ok("first_argument_computed", "atan2(x*1, 2)", 1, std::atan2(1.0, 2.0)),
        ok("second_argument_computed", "atan2(1, x*2)", 1, std::atan2(1.0, 2.0)),
        ok("both_arguments_computed", "atan2(x*3, x*2)", 1, std::atan2(3.0, 2.0)),
        ok("list_of_computed", "(x+1),(x+2)", 1, 3),
        ok("two_computed_pairs", "(x+1)*(x+2)-(x+3)*(x+4)", 1, -14),
        ok("computed_arguments_after_pending_value", "x*2 + atan2(x+1, x*3)", 1, 2 + std::atan2(2.0, 3.0)),

        // IEEE-754 domain results, nothing reported
        ok("divide_by_zero", "1/0", 0, kInf),
        ok("zero_by_zero", "0/0", 0, kNaN),
        ok("sqrt_of_negative", "sqrt(-1)", 0, kNaN),

        // every built-in, to show the table and its lookup
        ok("abs", "abs(-2.5)", 0, 2.5),
        ok("acos", "acos(0.5)", 0, std::acos(0.5)),
        ok("asin", "asin(0.5)", 0, std::asin(0.5)),
        ok("atan", "atan(0.5)", 0, std::atan(0.5)),
        ok("atan2", "atan2(1, -2)", 0, std::atan2(1.0, -2.0)),
        ok("ceil", "ceil(2.1)", 0, 3),
        ok("cos", "cos(0.5)", 0, std::cos(0.5)),
        ok("cosh", "cosh(0.5)", 0, std::cosh(0.5)),
        ok("e", "e", 0, 2.718281828459045),
        ok("exp", "exp(0.5)", 0, std::exp(0.5)),
        ok("fac", "fac(5)", 0, 120),
        ok("floor", "floor(-2.1)", 0, -3),
        ok("ln", "ln(e)", 0, 1),
        ok("log_is_base_ten", "log(100)", 0, 2),
        ok("log10", "log10(1000)", 0, 3),
        ok("ncr", "ncr(5,2)", 0, 10),
        ok("npr", "npr(5,2)", 0, 20),
        ok("pi", "pi", 0, 3.141592653589793),
        ok("pow", "pow(2, 10)", 0, 1024),
        ok("sin", "sin(0.5)", 0, std::sin(0.5)),
        ok("sinh", "sinh(0.5)", 0, std::sinh(0.5)),
        ok("sqrt", "sqrt(16)", 0, 4),
        ok("tan", "tan(0.5)", 0, std::tan(0.5)),
        ok("tanh", "tanh(0.5)", 0, std::tanh(0.5)),

        // functions with and without parentheses
        ok("pi_with_empty_parentheses", "pi()", 0, 3.141592653589793),
        ok("e_with_empty_parentheses", "e ( )", 0, 2.718281828459045),
        ok("one_argument_without_parentheses", "sqrt x", 16, 4),
        ok("argument_is_a_power_not_a_product", "sin 2*x", 3, std::sin(2.0) * 3),
        ok("argument_stops_before_caret", "sin x^2", 0.5, std::pow(std::sin(0.5), 2.0)),
        ok("signed_argument", "abs -x", 3, 3),
        ok("nested_without_parentheses", "sqrt sqrt 16", 0, 2),
        ok("ln_without_parentheses", "ln e", 0, 1),
        ok("one_argument_takes_a_parenthesised_list", "sin(1,2)", 0, std::sin(2.0)),
        ok("list_as_an_argument", "pow((9,2),3)", 0, 8),
        ok("function_of_variable", "atan2(x, 1)", 1, std::atan2(1.0, 1.0)),

        // lists
        ok("list_value_is_the_last", "1,2,3", 0, 3),
        ok("list_in_parentheses", "(1, x)*2", 4, 8),
        ok("list_binds_loosest", "1, 2+3", 0, 5),

        // fac in unsigned 32-bit arithmetic
        ok("fac_zero", "fac(0)", 0, 1),
        ok("fac_truncates", "fac(3.9)", 0, 6),
        ok("fac_largest", "fac(12)", 0, 479001600),
        ok("fac_overflow", "fac(13)", 0, kInf),
        ok("fac_negative", "fac(-1)", 0, kNaN),
        ok("fac_negative_fraction", "fac(-0.5)", 0, kNaN),
        ok("fac_above_u32", "fac(4294967296)", 0, kInf),
        ok("fac_of_nan", "fac(0/0)", 0, kNaN),
        // ncr: the product must fit before the division
        ok("ncr_mirrored", "ncr(5,3)", 0, 10),
        ok("ncr_r_zero", "ncr(7,0)", 0, 1),
        ok("ncr_n_zero", "ncr(0,0)", 0, 1),
        ok("ncr_mirrored_avoids_overflow", "ncr(4294967295,4294967294)", 0, 4294967295.0),
        ok("ncr_largest_product", "ncr(30,15)", 0, 155117520),
        ok("ncr_product_overflow", "ncr(34,17)", 0, kInf),
        ok("ncr_u32_max_choose_one", "ncr(4294967295,1)", 0, 4294967295.0),
        ok("ncr_u32_max_choose_two", "ncr(4294967295,2)", 0, kInf),
        ok("ncr_huge_r_ends_quickly", "ncr(4294967295,2147483647)", 0, kInf),
        ok("ncr_r_above_n", "ncr(5,6)", 0, kNaN),
        ok("ncr_negative_n", "ncr(-1,0)", 0, kNaN),
        ok("ncr_negative_r", "ncr(5,-1)", 0, kNaN),
        ok("ncr_n_above_u32", "ncr(4294967296,1)", 0, kInf),
        ok("ncr_nan", "ncr(0/0,1)", 0, kNaN),
        // npr = ncr * r!
        ok("npr_r_zero", "npr(5,0)", 0, 1),
        ok("npr_full", "npr(12,12)", 0, 479001600),
        ok("npr_factorial_overflow", "npr(13,13)", 0, kInf),
        ok("npr_r_above_n", "npr(2,3)", 0, kNaN),
        ok("npr_negative_r", "npr(5,-1)", 0, kNaN),
        ok("npr_r_above_u32", "npr(1,4294967296)", 0, kInf),

        // syntax errors: position = characters consumed when the error was found
        err("upper_case_variable", "X", 1),
        err("upper_case_later", "2*X", 3),
        err("upper_case_function", "Sin(1)", 1),
        err("empty", "", 1),
        err("only_whitespace", "   ", 3),
        err("trailing_operator", "1+", 2),
        err("unclosed", "(1", 2),
        err("unopened", "1)", 2),
        err("empty_parentheses", "()", 2),
        err("two_numbers", "1 2", 3),
        err("number_then_name", "2x", 2),
        err("lone_point", ".", 1),
        err("double_point", "1..2", 4),
        err("unknown_name", "foo+1", 3),
        err("name_runs_into_digits", "sin2", 4),
        err("unknown_character", "1 $ 2", 3),
        err("double_operator", "2**3", 3),
        err("function_without_argument", "sqrt", 4),
        err("empty_argument", "sin()", 5),
        err("leading_comma", ",1", 1),
        err("trailing_comma", "1,", 2),

        // argument counts
        err("atan2_one_argument", "atan2(1)", 8),
        err("atan2_three_arguments", "atan2(1,2,3)", 10),
        err("atan2_missing_separator", "atan2(1 2)", 9),
        err("atan2_without_parentheses", "atan2 1,2", 7),
        err("ncr_one_argument", "ncr(5)", 6),
        err("pi_with_argument", "pi(1)", 4),

        // deep nesting: accepted up to the limits, refused past them without a crash
        ok("nesting_at_limit", nested(expr::MaxNesting - 1), 7, 7),
        err("nesting_past_limit", nested(100000), expr::MaxNesting + 1),
        ok("function_chain_at_limit", repeat("abs ", expr::MaxNesting - 1) + "x", -2, 2),
        err("function_chain_past_limit", repeat("abs ", 100000) + "x", 4 * expr::MaxNesting + 3),
        ok("many_pending_values", repeat("x*x+x*x*(", 100) + "x" + repeat(")", 100), 1, 101),
        ok("pending_values_fill_the_evaluation_stack", repeat("x*x+x*x*(", 128) + "x" + repeat(")", 128), 1, 129),
        ok("more_pending_values_than_the_evaluation_stack", repeat("x*x+x*x*(", 200) + "x" + repeat(")", 200), 1,
           201),
        ok("long_sign_run", repeat("-", 100001) + "x", 3, -3),
        ok("long_sum_at_limit", sumOfX(expr::MaxTreeDepth), 1, expr::MaxTreeDepth),
        err("long_sum_past_limit", sumOfX(100000), 2 * expr::MaxTreeDepth + 2),
    };
    return table;
}

// gtest prints each parameter with this; the text is cut at 60 characters because some cases are
// over 100000 characters long.
void PrintTo(const Case& c, std::ostream* os) {
    *os << '"' << c.text.substr(0, 60) << (c.text.size() > 60 ? "..." : "") << '"';
}

class ExpressionTable : public ::testing::TestWithParam<Case> {};

// Each case binds only x, to the value the case supplies.
TEST_P(ExpressionTable, CompilesAndEvaluates) {
    const Case& c = GetParam();
    double x = c.x;
    const expr::Variable vars[] = {{"x", &x}};
    // Preset to -1, so a Compile that never writes the position fails both checks.
    int position = -1;
    expr::Tree tree(expr::Compile(c.text.c_str(), vars, 1, &position));
    if (c.error != 0) {
        EXPECT_EQ(tree, nullptr);
        EXPECT_EQ(position, c.error);
        return;
    }
    ASSERT_NE(tree, nullptr) << "error position " << position;
    EXPECT_EQ(position, 0);
    const double value = expr::Evaluate(tree.get());
    // Other values are compared exactly, so expected results such as std::sin(2.0) * 3 must come
    // out bit-for-bit equal.
    if (std::isnan(c.value))
        EXPECT_TRUE(std::isnan(value)) << value;
    else
        EXPECT_EQ(value, c.value);
}

// The case name becomes the test name, so every name uses only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Grammar, ExpressionTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// ---- bindings ----------------------------------------------------------------------

struct Calls {
    int count = 0;
};

// Closure form: the context pointer comes first. Each call is counted, so the test can see whether
// a call happened at compile time or at evaluation time.
double countedTwice(void* context, double a) {
    ++static_cast<Calls*>(context)->count;
    return 2 * a;
}

// Returns the count after the increment, so the first call gives 1.
double counter(void* context) {
    return ++static_cast<Calls*>(context)->count;
}

// Each argument lands in its own decimal digit, so sum7(1,...,7) is 7654321 and an argument passed
// in the wrong place shows up as a wrong digit.
double sum7(double a, double b, double c, double d, double e, double f, double g) {
    return a + 10 * b + 100 * c + 1000 * d + 1e4 * e + 1e5 * f + 1e6 * g;
}

double scaled7(void* context, double a, double b, double c, double d, double e, double f, double g) {
    return *static_cast<double*>(context) * sum7(a, b, c, d, e, f, g);
}

double half(double a) { return a / 2; }

// Adds 1 to the bound double and returns 0, so a call changes later reads of x without adding to
// the sum.
double bump(void* context) {
    *static_cast<double*>(context) += 1;
    return 0;
}

// Variables are bound by address: with gain 2 and x 10 the result is 2*10+1 = 21, and after the
// change it is 4*0.5+1 = 3 without recompiling.
TEST(ExpressionBindings, VariablesAreReadAtEachEvaluation) {
    double x = 10;
    double gain = 2;
    const expr::Variable vars[] = {{"x", &x}, {"gain", &gain}};
    expr::Tree tree(expr::Compile("gain*x+1", vars, 2, nullptr));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(expr::Evaluate(tree.get()), 21);
    x = 0.5;
    gain = 4;
    EXPECT_EQ(expr::Evaluate(tree.get()), 3);
}

// A pure function of constants runs once while compiling; anything else runs per evaluation.
TEST(ExpressionBindings, ConstantFoldingCallsPureFunctionsOnce) {
    double x = 1;
    Calls pure;
    Calls impure;
    const expr::Variable vars[] = {
        {"x", &x},
        {"twice", nullptr, expr::KindClosure + 1 + expr::KindPure, &pure,
         reinterpret_cast<expr::Function>(countedTwice)},
        {"tick", nullptr, expr::KindClosure + 0, &impure, reinterpret_cast<expr::Function>(counter)},
    };

    // twice(3) has only constant arguments and is marked pure, so it runs once during Compile;
    // each evaluation then gives 6 + 1 = 7 without calling it again.
    expr::Tree folded(expr::Compile("twice(3) + x", vars, 3, nullptr));
    ASSERT_NE(folded, nullptr);
    EXPECT_EQ(pure.count, 1);
    EXPECT_EQ(expr::Evaluate(folded.get()), 7);
    EXPECT_EQ(expr::Evaluate(folded.get()), 7);
    EXPECT_EQ(pure.count, 1);

    // twice(x) depends on a variable, so it runs on each of the two evaluations, bringing the
    // count from 1 to 3.
    expr::Tree perEvaluation(expr::Compile("twice(x)", vars, 3, nullptr));
    ASSERT_NE(perEvaluation, nullptr);
    expr::Evaluate(perEvaluation.get());
    expr::Evaluate(perEvaluation.get());
    EXPECT_EQ(pure.count, 3);

    // Impure calls are kept even as the discarded part of a list.
    expr::Tree ticking(expr::Compile("tick(), tick, 2*3", vars, 3, nullptr));
    ASSERT_NE(ticking, nullptr);
    // tick is not marked pure, so nothing runs while compiling. Evaluation runs both calls, the
    // bare name and the call with parentheses alike, and the list yields its last value, 6.
    EXPECT_EQ(impure.count, 0);
    EXPECT_EQ(expr::Evaluate(ticking.get()), 6);
    EXPECT_EQ(impure.count, 2);
}

// Operands are read left to right, so a call that changes a variable affects only later reads.
TEST(ExpressionBindings, VariableReadBeforeALaterCallChangesIt) {
    double x = 1;
    const expr::Variable vars[] = {
        {"x", &x},
        {"bump", nullptr, expr::KindClosure + 0, &x, reinterpret_cast<expr::Function>(bump)},
    };
    // With x = 1, the first x reads 1, bump makes x 2 and yields 0, and x*10 reads 20, giving 21.
    expr::Tree tree(expr::Compile("x + bump() + x*10", vars, 2, nullptr));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(expr::Evaluate(tree.get()), 21);
    EXPECT_EQ(x, 2);
    // x now holds 2 and is read before bump raises it to 3; bump + 1 is 1, so the result is
    // atan2(2, 1).
    expr::Tree call(expr::Compile("atan2(x, bump + 1)", vars, 2, nullptr));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(expr::Evaluate(call.get()), std::atan2(2.0, 1.0));
}

TEST(ExpressionBindings, SevenArgumentFunctionsAndClosures) {
    double factor = 2;
    double x = 1;
    const expr::Variable vars[] = {
        {"x", &x},
        {"sum7", nullptr, expr::KindFunction + 7, nullptr, reinterpret_cast<expr::Function>(sum7)},
        {"scaled7", nullptr, expr::KindClosure + 7 + expr::KindPure, &factor,
         reinterpret_cast<expr::Function>(scaled7)},
    };
    expr::Tree plain(expr::Compile("sum7(1,2,3,4,5,6,7)", vars, 3, nullptr));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(expr::Evaluate(plain.get()), 7654321);
    expr::Tree closure(expr::Compile("scaled7(1,2,3,4,5,6,7)", vars, 3, nullptr));
    ASSERT_NE(closure, nullptr);
    EXPECT_EQ(expr::Evaluate(closure.get()), 2 * 7654321);
    // Arguments mixing computed values and leaves keep their places.
    expr::Tree mixed(expr::Compile("sum7(x*1, 2, x*3, x, x+4, 6, x*7) + scaled7(1, x*2, 3, x*4, x, 6, x+6)", vars,
                                   3, nullptr));
    ASSERT_NE(mixed, nullptr);
    // With x = 1, the sum7 arguments are 1,2,3,1,5,6,7, giving 7651321, and the scaled7 arguments
    // are 1,2,3,4,1,6,7, giving 2 * 7614321.
    EXPECT_EQ(expr::Evaluate(mixed.get()), 7651321 + 2 * 7614321);

    int position = -1;
    EXPECT_EQ(expr::Compile("sum7(1,2,3,4,5,6)", vars, 3, &position), nullptr);
    // Six arguments for a seven-argument function are refused only at the closing parenthesis,
    // after all 17 characters.
    EXPECT_EQ(position, 17);
}

// The first "sin" entry gives 1, and "pi" now calls half, so "pi 8" gives 4; 1 + 4 = 5.
TEST(ExpressionBindings, CallerNamesShadowBuiltinsAndFirstEntryWins) {
    double first = 1;
    double second = 2;
    const expr::Variable vars[] = {
        {"sin", &first},
        {"sin", &second},
        {"pi", nullptr, expr::KindFunction + 1, nullptr, reinterpret_cast<expr::Function>(half)},
    };
    expr::Tree tree(expr::Compile("sin + pi 8", vars, 3, nullptr));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(expr::Evaluate(tree.get()), 5);
}

TEST(ExpressionBindings, MalformedEntriesAreIgnored) {
    double x = 3;
    const expr::Variable vars[] = {
        {"a", nullptr},                                   // variable without address
        {"b", &x, expr::KindConstant},                    // not a binding kind
        {"c", &x, 64 + expr::KindFunction + 1},           // unknown flag
        {"d", nullptr, expr::KindFunction + 1},           // function without function
        {nullptr, &x},                                    // no name
        {"sqrt", &x, expr::KindClosure + 1 + expr::KindPure},  // falls back to the built-in
    };
    // Each rejected entry leaves its name unknown, so compiling that name alone fails at position
    // 1.
    for (const char* name : {"a", "b", "c", "d"}) {
        int position = -1;
        EXPECT_EQ(expr::Compile(name, vars, 6, &position), nullptr) << name;
        EXPECT_EQ(position, 1) << name;
    }
    // The sqrt entry is rejected, so the built-in is used and "sqrt 9" gives 3.
    expr::Tree tree(expr::Compile("sqrt 9", vars, 6, nullptr));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(expr::Evaluate(tree.get()), 3);
}

// Evaluate of null gives NaN, Free of null is accepted, and null text or a negative count fails at
// position 1. Null bindings with a non-zero count still compile built-in arithmetic.
TEST(ExpressionBindings, NullArguments) {
    EXPECT_TRUE(std::isnan(expr::Evaluate(nullptr)));
    expr::Free(nullptr);
    int position = -1;
    EXPECT_EQ(expr::Compile(nullptr, nullptr, 0, &position), nullptr);
    EXPECT_EQ(position, 1);
    double x = 1;
    const expr::Variable vars[] = {{"x", &x}};
    EXPECT_EQ(expr::Compile("x", vars, -1, &position), nullptr);
    EXPECT_EQ(position, 1);
    expr::Tree tree(expr::Compile("1+1", nullptr, 5, nullptr));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(expr::Evaluate(tree.get()), 2);
}

// The server runs under the user's locale; a decimal comma there must not change parsing.
TEST(ExpressionLocale, DecimalPointUnderCommaLocale) {
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // setlocale call.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    const char* comma = nullptr;
    // The first of these locales that is installed is used.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            comma = name;
            break;
        }
    }
    if (comma == nullptr)
        GTEST_SKIP() << "no locale with a decimal comma installed";
    expr::Tree tree(expr::Compile("1.5*2", nullptr, 0, nullptr));
    // Restored before any assertion, because a failing ASSERT returns at once and would leave the
    // comma locale in place for later tests.
    std::setlocale(LC_ALL, saved.c_str());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(expr::Evaluate(tree.get()), 3);
}

// The fuzzer's seed corpus, replayed in every build (sanitizers catch what the fuzzer would).
TEST(ExpressionFuzzCorpus, SeedsRunClean) {
    DIR* dir = opendir(EXPR_CORPUS_DIR);
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (const dirent* entry = readdir(dir)) {
        // Skips hidden files, which also skips the "." and ".." entries.
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = std::string(EXPR_CORPUS_DIR) + "/" + entry->d_name;
        std::ifstream in(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(path);
        // The entry point calls std::abort when the error position does not agree with the result,
        // which would end the whole test run rather than fail one expectation.
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size()), 0);
        ++files;
    }
    closedir(dir);
    // Fails if the directory held no seeds, so a wrong or empty corpus path cannot pass unnoticed.
    EXPECT_GT(files, 0);
}

}  // namespace
