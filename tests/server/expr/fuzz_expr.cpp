// libFuzzer entry: compiles and evaluates arbitrary text with every kind of binding.
// Also linked into test_server_expr, which replays the seed corpus through it.

#include "expr/expression.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double scale(void* context, double a, double b) {
    return *static_cast<const double*>(context) * (a - b);
}

double noise(void* context) {
    auto* state = static_cast<std::uint32_t*>(context);
    *state = *state * 1664525u + 1013904223u;
    return static_cast<double>(*state) / 4294967296.0;
}

double mix7(double a, double b, double c, double d, double e, double f, double g) {
    return a - b + c - d + e - f + g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The text ends at the first NUL, as for any C string the caller hands over.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t length = std::strlen(text.c_str());

    double x = 0.0;
    double y = 2.5;
    double factor = 3.0;
    std::uint32_t seed = 1;
    const expr::Variable vars[] = {
        {"x", &x},
        {"y_1", &y},
        {"scale", nullptr, expr::KindClosure + 2 + expr::KindPure, &factor,
         reinterpret_cast<expr::Function>(scale)},
        {"noise", nullptr, expr::KindClosure + 0, &seed, reinterpret_cast<expr::Function>(noise)},
        {"mix", nullptr, expr::KindFunction + 7 + expr::KindPure, nullptr, reinterpret_cast<expr::Function>(mix7)},
    };

    int position = -1;
    expr::Node* tree = expr::Compile(text.c_str(), vars, 5, &position);
    if (tree == nullptr) {
        if (position < 1 || static_cast<std::size_t>(position) > std::max<std::size_t>(length, 1))
            std::abort();
        return 0;
    }
    if (position != 0)
        std::abort();
    const double inputs[] = {0.0, 1.0, -2.5, 65535.0, 1e308, -INFINITY, NAN};
    double sink = 0.0;
    for (const double value : inputs) {
        x = value;
        sink += expr::Evaluate(tree);
    }
    expr::Free(tree);
    // Keep the evaluations observable.
    volatile double keep = sink;
    (void)keep;
    return 0;
}
