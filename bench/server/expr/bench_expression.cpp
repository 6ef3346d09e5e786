// Evaluations per second of a compiled calibration polynomial against the same
// polynomial written in C++. Usage: bench_server_expr [seconds per measurement]
//
// Two spellings of the cubic: with "^" (the evaluator calls pow for both powers, while
// the C++ compiler turns pow(x, 2) into x*x) and multiplied out (the same operations on
// both sides). Each compiled result is checked bit for bit against C++ doing exactly
// the evaluator's operations.

#include "expr/expression.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

const char* const kPowerText = "1.5 + 0.25*x + 1e-4*x^2 + 3e-8*x^3";
const char* const kProductText = "1.5 + 0.25*x + 1e-4*x*x + 3e-8*x*x*x";

inline double cubicPow(double x) {
    return 1.5 + 0.25 * x + 1e-4 * std::pow(x, 2) + 3e-8 * std::pow(x, 3);
}

inline double cubicProduct(double x) {
    return 1.5 + 0.25 * x + 1e-4 * x * x + 3e-8 * x * x * x;
}

volatile double gTwo = 2.0;  // keeps the compiler from rewriting pow(x, 2)

double cubicPowAsEvaluated(double x) {
    return 1.5 + 0.25 * x + 1e-4 * std::pow(x, gTwo) + 3e-8 * std::pow(x, 3.0);
}

struct Result {
    double perSecond = 0.0;
    double sum = 0.0;
};

// One timed pass over the raw values, repeated until the time is up, like a source
// block's per-event loop; the best rate of several passes is kept.
template <typename F>
void timeOnce(const std::vector<std::uint32_t>& raws, double seconds, F&& evaluate, Result& result) {
    using Clock = std::chrono::steady_clock;
    std::uint64_t count = 0;
    double sum = 0.0;
    const auto begin = Clock::now();
    const auto deadline = begin + std::chrono::duration<double>(seconds);
    auto now = begin;
    do {
        for (const std::uint32_t raw : raws)
            sum += evaluate(static_cast<double>(raw));
        count += raws.size();
        now = Clock::now();
    } while (now < deadline);
    const double rate = static_cast<double>(count) / std::chrono::duration<double>(now - begin).count();
    result.perSecond = std::max(result.perSecond, rate);
    result.sum += sum;
}

// Returns false when the compiled results differ from the reference.
template <typename Native, typename Reference>
bool compare(const char* text, const char* nativeLabel, Native native, Reference reference,
             const std::vector<std::uint32_t>& raws, double seconds) {
    double x = 0.0;
    const expr::Variable vars[] = {{"x", &x}};
    int position = -1;
    expr::Tree tree(expr::Compile(text, vars, 1, &position));
    if (!tree) {
        std::fprintf(stderr, "%s does not compile, error position %d\n", text, position);
        return false;
    }
    int mismatches = 0;
    for (const std::uint32_t raw : raws) {
        x = raw;
        if (expr::Evaluate(tree.get()) != reference(x))
            ++mismatches;
    }

    // Rounds interleave the two so that a busy machine slows them alike.
    Result compiled, cpp;
    const int rounds = 5;
    for (int round = 0; round < rounds; ++round) {
        timeOnce(raws, seconds / rounds, [&](double value) {
            x = value;
            return expr::Evaluate(tree.get());
        }, compiled);
        timeOnce(raws, seconds / rounds, native, cpp);
    }

    std::printf("expression: %s  (results differing from the same operations in C++: %d of %zu)\n", text,
                mismatches, raws.size());
    std::printf("  %-26s %12.0f evaluations/s  %6.2f ns\n", "compiled expression", compiled.perSecond,
                1e9 / compiled.perSecond);
    std::printf("  %-26s %12.0f evaluations/s  %6.2f ns\n", nativeLabel, cpp.perSecond, 1e9 / cpp.perSecond);
    std::printf("  C++ is %.2f times faster  (checksums %g %g)\n", cpp.perSecond / compiled.perSecond, compiled.sum,
                cpp.sum);
    return mismatches == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

    std::vector<std::uint32_t> raws(4096);
    std::uint32_t state = 12345;
    for (auto& raw : raws) {
        state = state * 1664525u + 1013904223u;
        raw = state >> 16;  // 16-bit ADC values
    }

    bool same = compare(kPowerText, "C++ with std::pow", cubicPow, cubicPowAsEvaluated, raws, seconds);
    same = compare(kProductText, "C++ with x*x, x*x*x", cubicProduct, cubicProduct, raws, seconds) && same;
    return same ? 0 : 1;
}
