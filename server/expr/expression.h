#pragma once

// Calibration expressions: a small arithmetic language compiled once into a
// tree bound to caller-owned doubles, then evaluated as often as needed.
// Plain C++17 (no Qt) so that the fuzzer builds with the compiler alone.

#include <memory>

namespace expr {

// Kind codes of a node and of a binding entry.
enum : int {
    KindVariable = 0,
    KindConstant = 1,
    KindFunction = 8,  // + argument count 0..7: double f(double...)
    KindClosure = 16,  // + argument count 0..7: double f(void* context, double...)
    KindPure = 32,     // added to a function or closure kind: constant arguments fold at compile time
};
constexpr int MaxArguments = 7;

// Functions are stored type-erased and called through the signature their kind names.
using Function = void (*)();

// One name the caller binds. Entries with a malformed kind, a null name or a null
// address/function are ignored, so the name falls back to the built-ins.
struct Variable {
    const char* name = nullptr;
    const double* address = nullptr;  // KindVariable: read at every evaluation
    int kind = KindVariable;
    void* context = nullptr;          // closures: passed as the first argument
    Function function = nullptr;      // function and closure kinds
};

struct Node;  // the compiled tree; owned by the caller until Free

// Compiles NUL-terminated text. On success returns the tree and sets *errorPosition
// to 0; on failure returns null and sets it to the number of characters consumed
// when the error was found (at least 1). errorPosition may be null.
Node* Compile(const char* text, const Variable* variables, int variableCount, int* errorPosition);

// Value of the tree with the bound variables' current values; NaN for a null tree.
double Evaluate(const Node* tree);

// Frees the tree and all its nodes; null is ignored.
void Free(Node* tree);

struct TreeDeleter {
    void operator()(Node* tree) const { Free(tree); }
};
using Tree = std::unique_ptr<Node, TreeDeleter>;

// Deepest parenthesis/function nesting and deepest tree that Compile accepts; deeper
// text is refused with an error position so that no recursion can exhaust the stack.
constexpr int MaxNesting = 256;
constexpr int MaxTreeDepth = 1024;

}  // namespace expr
