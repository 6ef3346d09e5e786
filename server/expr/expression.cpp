/*
 * Compiles an arithmetic expression text into a tree of nodes bound to the caller's variables and
 * functions, then evaluates it as often as needed. Compile runs a recursive-descent Parser, folds
 * pure subtrees with constant arguments into constants, and flattens the tree into a linear stack
 * program. Evaluate runs that program with threaded dispatch when it exists and walks the tree
 * otherwise. Both paths perform the same operations in the same order, with arguments taken left
 * to right, so caller functions with effects see the same sequence. Free releases the tree
 * together with its program.
 */
#include "expr/expression.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <new>
#include <string_view>
#include <vector>

namespace expr {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The limit of the unsigned 32-bit arithmetic that fac, ncr and npr follow; a result past it
// becomes infinity.
constexpr unsigned long long kU32Max = 4294967295ULL;

// Evaluation shortcuts. Operators and common calls are dispatched inline; each gives
// exactly what calling the node's function would give.
enum class Op : unsigned char {
    Constant,
    Variable,
    Add,
    Sub,
    Mul,
    Div,
    Mod,
    Pow,
    Neg,
    Comma,
    Call1,  // built-in or caller function of one argument, called directly
    Call,   // any function, by its argument count
    // A caller function that receives its context pointer ahead of its numeric arguments.
    Closure,
};

using F0 = double (*)();
using F1 = double (*)(double);
using F2 = double (*)(double, double);
using F3 = double (*)(double, double, double);
using F4 = double (*)(double, double, double, double);
using F5 = double (*)(double, double, double, double, double);
using F6 = double (*)(double, double, double, double, double, double);
using F7 = double (*)(double, double, double, double, double, double, double);
using C0 = double (*)(void*);
using C1 = double (*)(void*, double);
using C2 = double (*)(void*, double, double);
using C3 = double (*)(void*, double, double, double);
using C4 = double (*)(void*, double, double, double, double);
using C5 = double (*)(void*, double, double, double, double, double);
using C6 = double (*)(void*, double, double, double, double, double, double);
using C7 = double (*)(void*, double, double, double, double, double, double, double);

// Every function pointer is stored as the one Function type. callWith casts it back to the
// signature that the arity and closure kind select, so the kind recorded with a pointer must match
// its real signature.
template <typename F>
Function erase(F f) {
    return reinterpret_cast<Function>(f);
}

// ---- built-in functions ----------------------------------------------------------

double fnAbs(double a) { return std::fabs(a); }
double fnAcos(double a) { return std::acos(a); }
double fnAsin(double a) { return std::asin(a); }
double fnAtan(double a) { return std::atan(a); }
double fnAtan2(double y, double x) { return std::atan2(y, x); }
double fnCeil(double a) { return std::ceil(a); }
double fnCos(double a) { return std::cos(a); }
double fnCosh(double a) { return std::cosh(a); }
double fnE() { return 2.718281828459045; }
double fnExp(double a) { return std::exp(a); }
double fnFloor(double a) { return std::floor(a); }
double fnLn(double a) { return std::log(a); }
double fnLog10(double a) { return std::log10(a); }
double fnPi() { return 3.141592653589793; }
double fnPow(double a, double b) { return std::pow(a, b); }
double fnSin(double a) { return std::sin(a); }
double fnSinh(double a) { return std::sinh(a); }
double fnSqrt(double a) { return std::sqrt(a); }
double fnTan(double a) { return std::tan(a); }
double fnTanh(double a) { return std::tanh(a); }

// Factorial in unsigned 32-bit arithmetic; NaN stays NaN rather than being truncated.
double fnFac(double a) {
    if (std::isnan(a) || a < 0.0)
        return kNaN;
    // Tested before the cast. Even in range the loop stays short: 12! = 479001600 fits, and 13! =
    // 6227020800 exceeds the limit and returns infinity.
    if (a > static_cast<double>(kU32Max))
        return kInf;
    // Truncates toward zero: fac(4.7) gives 4! = 24.
    const unsigned long long n = static_cast<unsigned long long>(a);
    unsigned long long result = 1;
    for (unsigned long long i = 1; i <= n; ++i) {
        result *= i;
        if (result > kU32Max)
            return kInf;
    }
    return static_cast<double>(result);
}

double fnNcr(double n, double r) {
    if (std::isnan(n) || std::isnan(r) || n < 0.0 || r < 0.0 || r > n)
        return kNaN;
    if (n > static_cast<double>(kU32Max) || r > static_cast<double>(kU32Max))
        return kInf;
    const unsigned long long bigN = static_cast<unsigned long long>(n);
    unsigned long long bigR = static_cast<unsigned long long>(r);
    // Uses the smaller of r and n-r. Example: ncr(10, 8) runs as ncr(10, 2): 1*9/1 = 9, then
    // 9*10/2 = 45.
    if (bigR > bigN / 2)
        bigR = bigN - bigR;
    // Every intermediate is a binomial coefficient of at least 2^i, so this loop
    // ends by overflow within a few dozen steps however large R is.
    unsigned long long result = 1;
    for (unsigned long long i = 1; i <= bigR; ++i) {
        const unsigned long long factor = bigN - bigR + i;
        // Tested before the multiplication, so the product never exceeds the 32-bit limit in 64
        // bits. The division by i is exact because each step's result is the binomial coefficient
        // C(N-R+i, i).
        if (result > kU32Max / factor)
            return kInf;
        result = result * factor / i;
    }
    return static_cast<double>(result);
}

double fnNpr(double n, double r) {
    if (std::isnan(r) || r < 0.0)
        return kNaN;
    if (r > static_cast<double>(kU32Max))
        return kInf;
    // npr(n, r) = ncr(n, r) * r!, and an infinity from either factor carries through. Example:
    // npr(5, 2) = 10 * 2 = 20.
    return fnNcr(n, r) * fnFac(r);
}

// Operators are two-argument (negation: one-argument) pure functions like any other.
double opAdd(double a, double b) { return a + b; }
double opSub(double a, double b) { return a - b; }
double opMul(double a, double b) { return a * b; }
double opDiv(double a, double b) { return a / b; }
double opMod(double a, double b) { return std::fmod(a, b); }
double opNeg(double a) { return -a; }
// Returns its right operand; the left one is evaluated only for its effects.
double opComma(double, double b) { return b; }

struct Builtin {
    const char* name;
    int kind;
    Function function;
};

// Sorted by name, as findBuiltin's binary search needs; "atan" before "atan2" and "log" before
// "log10" keep that order. "log" is base 10, like "log10"; "ln" is the natural logarithm.
const Builtin kBuiltins[] = {
    {"abs", KindFunction + 1 + KindPure, erase<F1>(fnAbs)},
    {"acos", KindFunction + 1 + KindPure, erase<F1>(fnAcos)},
    {"asin", KindFunction + 1 + KindPure, erase<F1>(fnAsin)},
    {"atan", KindFunction + 1 + KindPure, erase<F1>(fnAtan)},
    {"atan2", KindFunction + 2 + KindPure, erase<F2>(fnAtan2)},
    {"ceil", KindFunction + 1 + KindPure, erase<F1>(fnCeil)},
    {"cos", KindFunction + 1 + KindPure, erase<F1>(fnCos)},
    {"cosh", KindFunction + 1 + KindPure, erase<F1>(fnCosh)},
    {"e", KindFunction + 0 + KindPure, erase<F0>(fnE)},
    {"exp", KindFunction + 1 + KindPure, erase<F1>(fnExp)},
    {"fac", KindFunction + 1 + KindPure, erase<F1>(fnFac)},
    {"floor", KindFunction + 1 + KindPure, erase<F1>(fnFloor)},
    {"ln", KindFunction + 1 + KindPure, erase<F1>(fnLn)},
    {"log", KindFunction + 1 + KindPure, erase<F1>(fnLog10)},
    {"log10", KindFunction + 1 + KindPure, erase<F1>(fnLog10)},
    {"ncr", KindFunction + 2 + KindPure, erase<F2>(fnNcr)},
    {"npr", KindFunction + 2 + KindPure, erase<F2>(fnNpr)},
    {"pi", KindFunction + 0 + KindPure, erase<F0>(fnPi)},
    {"pow", KindFunction + 2 + KindPure, erase<F2>(fnPow)},
    {"sin", KindFunction + 1 + KindPure, erase<F1>(fnSin)},
    {"sinh", KindFunction + 1 + KindPure, erase<F1>(fnSinh)},
    {"sqrt", KindFunction + 1 + KindPure, erase<F1>(fnSqrt)},
    {"tan", KindFunction + 1 + KindPure, erase<F1>(fnTan)},
    {"tanh", KindFunction + 1 + KindPure, erase<F1>(fnTanh)},
};

const Builtin* findBuiltin(std::string_view name) {
    const Builtin* begin = std::begin(kBuiltins);
    const Builtin* end = std::end(kBuiltins);
    const Builtin* it = std::lower_bound(begin, end, name, [](const Builtin& b, std::string_view n) {
        return std::string_view(b.name) < n;
    });
    return (it != end && std::string_view(it->name) == name) ? it : nullptr;
}

// The argument count sits in the low three bits of a kind, so it ranges from 0 to 7.
int arityOf(int kind) { return kind & 7; }
bool isClosure(int kind) { return (kind & ~KindPure) >= KindClosure; }

// A binding the parser can use: a variable needs an address. A function needs a pointer and a kind
// made only of KindPure and the low five bits, with a base in the function or closure range.
bool usable(const Variable& v) {
    if (v.name == nullptr)
        return false;
    if (v.kind == KindVariable)
        return v.address != nullptr;
    if (v.kind < 0 || (v.kind & ~(KindPure | 31)) != 0)
        return false;
    const int base = v.kind & ~KindPure;
    return base >= KindFunction && base < KindClosure + 8 && v.function != nullptr;
}

struct Program;

}  // namespace

// A constant, a variable or a call; op decides which member of the union is valid. Arguments are
// owned by the node and freed with it; unused slots stay null.
struct Node {
    int kind = KindConstant;
    Op op = Op::Constant;
    // Height of the subtree, 1 for a leaf; make refuses any node whose height would exceed
    // MaxTreeDepth.
    int depth = 1;
    union {
        double value;
        const double* address;
        Function function;
    };
    void* context = nullptr;
    Node* arguments[MaxArguments] = {};
    bool effects = false;         // this node or one below calls an impure function
    Program* program = nullptr;  // root only: the flattened form Evaluate runs

    Node() : value(0.0) {}
};

namespace {

// ---- evaluation --------------------------------------------------------------------

double eval(const Node* n);

// Leaves are read in place: most arguments are constants or the variable.
inline double arg(const Node* n) {
    if (n->op == Op::Constant)
        return n->value;
    if (n->op == Op::Variable)
        return *n->address;
    return eval(n);
}

// Casts the stored pointer back by argument count, with the context first for closures. A count of
// 7 takes the default branch, the largest count arityOf can give.
double callWith(const Node* n, const double* a) {
    const int count = arityOf(n->kind);
    const Function f = n->function;
    if (n->op == Op::Closure) {
        void* c = n->context;
        switch (count) {
        case 0: return reinterpret_cast<C0>(f)(c);
        case 1: return reinterpret_cast<C1>(f)(c, a[0]);
        case 2: return reinterpret_cast<C2>(f)(c, a[0], a[1]);
        case 3: return reinterpret_cast<C3>(f)(c, a[0], a[1], a[2]);
        case 4: return reinterpret_cast<C4>(f)(c, a[0], a[1], a[2], a[3]);
        case 5: return reinterpret_cast<C5>(f)(c, a[0], a[1], a[2], a[3], a[4]);
        case 6: return reinterpret_cast<C6>(f)(c, a[0], a[1], a[2], a[3], a[4], a[5]);
        default: return reinterpret_cast<C7>(f)(c, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
        }
    }
    switch (count) {
    case 0: return reinterpret_cast<F0>(f)();
    case 1: return reinterpret_cast<F1>(f)(a[0]);
    case 2: return reinterpret_cast<F2>(f)(a[0], a[1]);
    case 3: return reinterpret_cast<F3>(f)(a[0], a[1], a[2]);
    case 4: return reinterpret_cast<F4>(f)(a[0], a[1], a[2], a[3]);
    case 5: return reinterpret_cast<F5>(f)(a[0], a[1], a[2], a[3], a[4]);
    case 6: return reinterpret_cast<F6>(f)(a[0], a[1], a[2], a[3], a[4], a[5]);
    default: return reinterpret_cast<F7>(f)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    }
}

double call(const Node* n) {
    // Arguments are evaluated left to right before the call, for caller functions with effects.
    double a[MaxArguments];
    const int count = arityOf(n->kind);
    for (int i = 0; i < count; ++i)
        a[i] = arg(n->arguments[i]);
    return callWith(n, a);
}

double eval(const Node* n) {
    switch (n->op) {
    case Op::Constant: return n->value;
    case Op::Variable: return *n->address;
    case Op::Add: {
        // The left operand is read into a local first, so its effects come before the right one is
        // evaluated; the two operands of a single + are unsequenced in C++.
        const double a = arg(n->arguments[0]);
        return a + arg(n->arguments[1]);
    }
    case Op::Sub: {
        const double a = arg(n->arguments[0]);
        return a - arg(n->arguments[1]);
    }
    case Op::Mul: {
        const double a = arg(n->arguments[0]);
        return a * arg(n->arguments[1]);
    }
    case Op::Div: {
        const double a = arg(n->arguments[0]);
        return a / arg(n->arguments[1]);
    }
    case Op::Mod: {
        const double a = arg(n->arguments[0]);
        return std::fmod(a, arg(n->arguments[1]));
    }
    case Op::Pow: {
        const double a = arg(n->arguments[0]);
        return std::pow(a, arg(n->arguments[1]));
    }
    case Op::Neg: return -arg(n->arguments[0]);
    case Op::Comma:
        arg(n->arguments[0]);  // may call a caller function with effects
        return arg(n->arguments[1]);
    // Only nodes of one-argument functions that are not closures get this op (see
    // Parser::function), so the F1 cast matches.
    case Op::Call1: return reinterpret_cast<F1>(n->function)(arg(n->arguments[0]));
    case Op::Call:
    case Op::Closure: return call(n);
    }
    return kNaN;
}

void freeProgram(Program* program);

// Children go first, then the root's program; null slots return at once.
void freeNode(Node* n) {
    if (n == nullptr)
        return;
    for (Node* child : n->arguments)
        freeNode(child);
    freeProgram(n->program);
    delete n;
}

// Children first; a pure node whose arguments all became constants is replaced by its value.
void fold(Node* n) {
    if (n->op == Op::Constant || n->op == Op::Variable)
        return;
    const int count = arityOf(n->kind);
    bool allConstant = true;
    for (int i = 0; i < count; ++i) {
        fold(n->arguments[i]);
        allConstant = allConstant && n->arguments[i]->op == Op::Constant;
    }
    // An impure call is kept even when all its arguments are constant, because every evaluation
    // must call it again.
    if ((n->kind & KindPure) == 0 || !allConstant)
        return;
    // Evaluated once, at compile time, by the same tree walk Evaluate would use. Example: in
    // "2*3+x" the product becomes the constant 6 and the sum stays.
    const double value = eval(n);
    // Unused slots are already null, so freeing every slot covers exactly the arguments.
    for (Node*& child : n->arguments) {
        freeNode(child);
        child = nullptr;
    }
    n->kind = KindConstant;
    n->op = Op::Constant;
    n->depth = 1;
    n->context = nullptr;
    n->value = value;
}

// ---- flattened evaluation ----------------------------------------------------------
//
// The folded tree is turned into a straight sequence of instructions over a value stack,
// so that evaluating needs neither recursion nor a dispatch per leaf: constants and
// variables are read in place through a pointer, and every operator has a variant for
// each place its operands come from (P: pointer, S: stack). The operations and their
// order are those of the tree, so the results are identical.

enum class Code : unsigned char {
// Four variants per binary op, in the order PP, PS, SP, SS, so Emitter::binary adds a mode from 0
// to 3 to the PP code. The first letter is the left operand and the second the right; P reads
// through a pointer and S takes the value from the stack.
#define EXPR_BINARY_CODES(name) name##PP, name##PS, name##SP, name##SS
    EXPR_BINARY_CODES(Add),
    EXPR_BINARY_CODES(Sub),
    EXPR_BINARY_CODES(Mul),
    EXPR_BINARY_CODES(Div),
    EXPR_BINARY_CODES(Mod),
    EXPR_BINARY_CODES(Pow),
    EXPR_BINARY_CODES(Comma),
#undef EXPR_BINARY_CODES
    NegP,
    NegS,
    Call1P,
    Call1S,
    Load,  // pushes a variable that must be read before a sibling's effects
    Call,  // any function or closure; operands listed in the program's pointer pool
    End,
};

struct Instruction {
    Code code;
    const double* a = nullptr;
    const double* b = nullptr;
    const Node* node = nullptr;  // calls
    unsigned first = 0;          // Call: operands at pointers[first ...], null = from the stack
};

// Values the stack of one evaluation can hold; deeper programs use the tree walk.
constexpr int kProgramStack = 256;

struct Program {
    std::vector<Instruction> code;
    std::vector<const double*> pointers;
};

void freeProgram(Program* program) {
    delete program;
}

bool isLeaf(const Node* n) {
    return n->op == Op::Constant || n->op == Op::Variable;
}

const double* leafPointer(const Node* n) {
    return n->op == Op::Constant ? &n->value : n->address;
}

// Sets effects on n and on every node below it: true when an impure call sits anywhere in the
// subtree. Leaves are never descended into.
bool markEffects(Node* n) {
    bool effects = false;
    for (int i = 0; i < arityOf(n->kind) && !isLeaf(n); ++i)
        effects = markEffects(n->arguments[i]) || effects;
    if ((n->op == Op::Call || n->op == Op::Call1 || n->op == Op::Closure) && (n->kind & KindPure) == 0)
        effects = true;
    n->effects = effects;
    return effects;
}

class Emitter {
public:
    explicit Emitter(Program& program) : program_(program) {}

    // Emits the instructions for n's operands in order, then the instruction for n itself. A leaf
    // operand is referenced by pointer rather than pushed, unless it is a variable that a later
    // argument's calls could change. Example: "x + sin(y)" gives Call1P on y, then AddPS with a
    // pointing at x.
    void emit(const Node* n) {
        const int count = arityOf(n->kind);
        const double* pointer[MaxArguments] = {};
        int pushed = 0;
        for (int i = 0; i < count; ++i) {
            const Node* child = n->arguments[i];
            if (isLeaf(child) && !(child->op == Op::Variable && laterEffects(n, i))) {
                pointer[i] = leafPointer(child);
                continue;
            }
            if (isLeaf(child))
                push(Instruction{Code::Load, child->address});
            else
                emit(child);
            ++pushed;
        }
        // The operands this node pushed are consumed by its instruction, and push() below counts
        // its result.
        depth_ -= pushed;

        Instruction in{Code::Call};
        // 2 when the left operand comes from the stack, plus 1 when the right one does: two leaves
        // give 0 (PP), and two computed operands give 3 (SS).
        const int mode = (pointer[0] == nullptr ? 2 : 0) + (count > 1 && pointer[1] == nullptr ? 1 : 0);
        in.a = pointer[0];
        in.b = count > 1 ? pointer[1] : nullptr;
        switch (n->op) {
        case Op::Add: in.code = binary(Code::AddPP, mode); break;
        case Op::Sub: in.code = binary(Code::SubPP, mode); break;
        case Op::Mul: in.code = binary(Code::MulPP, mode); break;
        case Op::Div: in.code = binary(Code::DivPP, mode); break;
        case Op::Mod: in.code = binary(Code::ModPP, mode); break;
        case Op::Pow: in.code = binary(Code::PowPP, mode); break;
        case Op::Comma: in.code = binary(Code::CommaPP, mode); break;
        case Op::Neg: in.code = pointer[0] != nullptr ? Code::NegP : Code::NegS; break;
        case Op::Call1:
            in.code = pointer[0] != nullptr ? Code::Call1P : Code::Call1S;
            in.node = n;
            break;
        default:
            in.node = n;
            // A Call lists all its operand pointers in the shared pool, null where the operand was
            // pushed; run finds them through in.first.
            in.first = static_cast<unsigned>(program_.pointers.size());
            program_.pointers.insert(program_.pointers.end(), pointer, pointer + count);
            break;
        }
        push(in);
    }

    int maxDepth() const { return maxDepth_; }

private:
    static Code binary(Code base, int mode) { return static_cast<Code>(static_cast<int>(base) + mode); }

    // A variable read must stay ahead of a later argument's calls, which may change it.
    static bool laterEffects(const Node* n, int index) {
        for (int i = index + 1; i < arityOf(n->kind); ++i) {
            if (n->arguments[i]->effects)
                return true;
        }
        return false;
    }

    // Each instruction leaves one more value on the stack, and maxDepth_ records the peak that
    // flatten compares with kProgramStack.
    void push(const Instruction& in) {
        program_.code.push_back(in);
        maxDepth_ = std::max(maxDepth_, ++depth_);
    }

    Program& program_;
    int depth_ = 0;
    int maxDepth_ = 0;
};

// Null when the tree is a leaf, too deep for the evaluation stack, or memory runs out:
// the tree walk then serves.
Program* flatten(Node* root) {
    // A lone leaf needs no program, since the tree walk reads it directly.
    if (isLeaf(root))
        return nullptr;
    markEffects(root);
    Program* program = new (std::nothrow) Program;
    if (program == nullptr)
        return nullptr;
    try {
        Emitter emitter(*program);
        emitter.emit(root);
        program->code.push_back(Instruction{Code::End});
        // A program deeper than run's fixed stack is discarded, and Evaluate falls back to the
        // tree walk.
        if (emitter.maxDepth() <= kProgramStack)
            return program;
    } catch (const std::bad_alloc&) {
    }
    delete program;
    return nullptr;
}

// Threaded dispatch: each handler jumps straight to the next one's label.
double run(const Program& program) {
    // Label addresses in the order of Code, so an instruction's code indexes its handler; the
    // static_assert keeps the two counts equal.
    static const void* const kHandlers[] = {
#define EXPR_BINARY_LABELS(name) &&name##PP, &&name##PS, &&name##SP, &&name##SS,
        EXPR_BINARY_LABELS(Add) EXPR_BINARY_LABELS(Sub) EXPR_BINARY_LABELS(Mul) EXPR_BINARY_LABELS(Div)
        EXPR_BINARY_LABELS(Mod) EXPR_BINARY_LABELS(Pow) EXPR_BINARY_LABELS(Comma)
#undef EXPR_BINARY_LABELS
        &&NegP, &&NegS, &&Call1P, &&Call1S, &&Load, &&Call, &&End,
    };
    static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == static_cast<size_t>(Code::End) + 1,
                  "one handler per instruction code");

    // The top value stays in a register; the ones below it live in the array.
    double stack[kProgramStack + 1];  // + the empty start value and a call's spill
    double* below = stack;            // one past the last value below the top
    double top = 0.0;
    const Instruction* in = program.code.data();
// Advances to the next instruction and jumps straight to its handler; there is no loop around the
// handlers.
#define EXPR_NEXT() goto* kHandlers[static_cast<int>((++in)->code)]
    goto* kHandlers[static_cast<int>(in->code)];

// A PP operation produces a new value, so the old top is spilled into the array first. PS and SP
// consume the top and replace it. SS also pops the left operand from the array.
#define EXPR_BINARY_HANDLERS(name, result) \
    name##PP : {                           \
        const double a = *in->a;           \
        const double b = *in->b;           \
        *below++ = top;                    \
        top = (result);                    \
        EXPR_NEXT();                       \
    }                                      \
    name##PS : {                           \
        const double a = *in->a;           \
        const double b = top;              \
        top = (result);                    \
        EXPR_NEXT();                       \
    }                                      \
    name##SP : {                           \
        const double a = top;              \
        const double b = *in->b;           \
        top = (result);                    \
        EXPR_NEXT();                       \
    }                                      \
    name##SS : {                           \
        const double a = *--below;         \
        const double b = top;              \
        top = (result);                    \
        EXPR_NEXT();                       \
    }
    EXPR_BINARY_HANDLERS(Add, a + b)
    EXPR_BINARY_HANDLERS(Sub, a - b)
    EXPR_BINARY_HANDLERS(Mul, a * b)
    EXPR_BINARY_HANDLERS(Div, a / b)
    EXPR_BINARY_HANDLERS(Mod, std::fmod(a, b))
    EXPR_BINARY_HANDLERS(Pow, std::pow(a, b))
    EXPR_BINARY_HANDLERS(Comma, ((void)a, b))
#undef EXPR_BINARY_HANDLERS
NegP:
    *below++ = top;
    // The pointer forms of Neg, Call1 and Load push a new value, so they spill the top first;
    // their S forms only replace it.
    top = -*in->a;
    EXPR_NEXT();
NegS:
    top = -top;
    EXPR_NEXT();
Call1P:
    *below++ = top;
    top = reinterpret_cast<F1>(in->node->function)(*in->a);
    EXPR_NEXT();
Call1S:
    top = reinterpret_cast<F1>(in->node->function)(top);
    EXPR_NEXT();
Load:
    *below++ = top;
    top = *in->a;
    EXPR_NEXT();
Call : {
    *below++ = top;  // now every operand from the stack is in the array
    const Node* n = in->node;
    const int count = arityOf(n->kind);
    const double* const* pointer = program.pointers.data() + in->first;
    int fromStack = 0;
    for (int i = 0; i < count; ++i)
        fromStack += pointer[i] == nullptr ? 1 : 0;
    // The stack operands are the last fromStack values in the array, in argument order, since emit
    // pushed them left to right. Resetting below pops them. Example: f(x, 2+y, 3) has the pointers
    // {&x, null, &3} and takes one value from the stack.
    double* args = below - fromStack;
    double a[MaxArguments];
    for (int i = 0, s = 0; i < count; ++i)
        a[i] = pointer[i] != nullptr ? *pointer[i] : args[s++];
    below = args;
    // The call's result becomes the new top, in place of the operands it consumed.
    top = callWith(n, a);
    EXPR_NEXT();
}
End:
    // top holds the root's result; the dummy start value is left below it and discarded.
    return top;
#undef EXPR_NEXT
}

// ---- parsing -----------------------------------------------------------------------

enum class Token { End, Error, Number, Variable, Function, Open, Close, Separator, Infix };

// The system's locale may use a decimal comma; expressions always use a point.
locale_t cLocale() {
    // Built once, on first use. If newlocale fails it stays null, and parseNumber falls back to
    // strtod in the process locale.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

double parseNumber(const char* text, char** end) {
    const locale_t locale = cLocale();
    if (locale != static_cast<locale_t>(nullptr))
        return strtod_l(text, end, locale);
    return std::strtod(text, end);
}

class Parser {
public:
    Parser(const char* text, const Variable* variables, int count)
        : start_(text), next_(text), variables_(variables), variableCount_(count) {}

    // A token left over after a complete list is an error. On failure the partial tree is freed
    // and null is returned.
    Node* parse() {
        nextToken();
        Node* root = list();
        if (!failed_ && token_ != Token::End)
            fail();
        if (failed_) {
            freeNode(root);
            return nullptr;
        }
        return root;
    }

    int errorPosition() const { return errorPosition_; }

private:
    void fail() {
        if (failed_)
            return;
        failed_ = true;
        token_ = Token::Error;
        const auto consumed = next_ - start_;
        // The count of characters consumed, clamped to the range 1 to INT_MAX, so a failure at the
        // very start still differs from Compile's 0 for success. Example: in "2 + ?" the "?" is
        // consumed before fail, which gives 5.
        errorPosition_ = consumed < 1 ? 1 : consumed > INT_MAX ? INT_MAX : static_cast<int>(consumed);
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool isLower(char c) { return c >= 'a' && c <= 'z'; }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    void nextToken() {
        if (failed_)
            return;
        while (isSpace(*next_))
            ++next_;
        const char c = *next_;
        if (c == '\0') {
            token_ = Token::End;
            return;
        }
        // A number starts with a digit or a point and is read in the C locale, so an exponent such
        // as "1e3" belongs to it.
        if (isDigit(c) || c == '.') {
            char* end = nullptr;
            value_ = parseNumber(next_, &end);
            if (end == nullptr || end == next_) {  // a lone "." is no number
                ++next_;
                fail();
                return;
            }
            next_ = end;
            token_ = Token::Number;
            return;
        }
        // A name starts with a lower-case letter and continues with letters, digits and
        // underscores; an upper-case letter reaches the switch below and fails.
        if (isLower(c)) {
            const char* nameStart = next_;
            while (isLower(*next_) || isDigit(*next_) || *next_ == '_')
                ++next_;
            lookUp(std::string_view(nameStart, static_cast<size_t>(next_ - nameStart)));
            return;
        }
        // Consumed before the switch, so an unknown character is counted in the error position.
        ++next_;
        switch (c) {
        case '+': infix(Op::Add, erase<F2>(opAdd)); return;
        case '-': infix(Op::Sub, erase<F2>(opSub)); return;
        case '*': infix(Op::Mul, erase<F2>(opMul)); return;
        case '/': infix(Op::Div, erase<F2>(opDiv)); return;
        case '^': infix(Op::Pow, erase<F2>(fnPow)); return;
        case '%': infix(Op::Mod, erase<F2>(opMod)); return;
        case '(': token_ = Token::Open; return;
        case ')': token_ = Token::Close; return;
        case ',': token_ = Token::Separator; return;
        default: fail(); return;
        }
    }

    void infix(Op op, Function f) {
        token_ = Token::Infix;
        infixOp_ = op;
        function_ = f;
    }

    void lookUp(std::string_view name) {
        // The first usable entry of that name wins; the caller's names shadow built-ins.
        for (int i = 0; i < variableCount_; ++i) {
            const Variable& v = variables_[i];
            if (!usable(v) || std::string_view(v.name) != name)
                continue;
            if (v.kind == KindVariable) {
                token_ = Token::Variable;
                address_ = v.address;
            } else {
                token_ = Token::Function;
                kind_ = v.kind;
                function_ = v.function;
                context_ = v.context;
            }
            return;
        }
        if (const Builtin* b = findBuiltin(name)) {
            token_ = Token::Function;
            kind_ = b->kind;
            function_ = b->function;
            context_ = nullptr;
            return;
        }
        // An unknown name fails only after the whole name has been consumed, so the position
        // points past it.
        fail();
    }

    // Takes ownership of the arguments whatever happens.
    Node* make(int kind, Op op, Function f, void* context, Node* const* args, int count) {
        int depth = 0;
        bool ok = !failed_;
        for (int i = 0; i < count; ++i) {
            if (args[i] == nullptr)
                ok = false;
            else
                depth = std::max(depth, args[i]->depth);
        }
        // Bounds every tree at MaxTreeDepth, which limits how deep fold, eval, markEffects and
        // freeNode recurse.
        if (ok && depth + 1 > MaxTreeDepth) {
            fail();
            ok = false;
        }
        // On any failure, including an argument left null by an earlier error, every argument
        // given is freed.
        Node* n = ok ? new (std::nothrow) Node : nullptr;
        if (n == nullptr) {
            fail();
            for (int i = 0; i < count; ++i)
                freeNode(args[i]);
            return nullptr;
        }
        n->kind = kind;
        n->op = op;
        n->function = f;
        n->context = context;
        n->depth = depth + 1;
        for (int i = 0; i < count; ++i)
            n->arguments[i] = args[i];
        return n;
    }

    Node* leaf(int kind, Op op) {
        Node* n = failed_ ? nullptr : new (std::nothrow) Node;
        if (n == nullptr) {
            fail();
            return nullptr;
        }
        n->kind = kind;
        n->op = op;
        return n;
    }

    Node* binary(Op op, Function f, Node* a, Node* b) {
        Node* args[2] = {a, b};
        return make(KindFunction + 2 + KindPure, op, f, nullptr, args, 2);
    }

    // list := expr { "," expr }
    Node* list() {
        // The comma has the lowest precedence and yields its right side: "1+1, 5" evaluates to 5,
        // after evaluating both sides.
        Node* left = expr();
        while (token_ == Token::Separator) {
            nextToken();
            Node* right = expr();
            left = binary(Op::Comma, erase<F2>(opComma), left, right);
        }
        return left;
    }

    // expr := term { ("+" | "-") term }
    Node* expr() {
        Node* left = term();
        while (token_ == Token::Infix && (infixOp_ == Op::Add || infixOp_ == Op::Sub)) {
            const Op op = infixOp_;
            const Function f = function_;
            nextToken();
            Node* right = term();
            left = binary(op, f, left, right);
        }
        return left;
    }

    // term := factor { ("*" | "/" | "%") factor }
    Node* term() {
        Node* left = factor();
        while (token_ == Token::Infix && (infixOp_ == Op::Mul || infixOp_ == Op::Div || infixOp_ == Op::Mod)) {
            const Op op = infixOp_;
            const Function f = function_;
            nextToken();
            Node* right = factor();
            left = binary(op, f, left, right);
        }
        return left;
    }

    // factor := power { "^" power }, left-associative
    Node* factor() {
        // Left-associative: "2^3^2" is (2^3)^2 = 64, not 512.
        Node* left = power();
        while (token_ == Token::Infix && infixOp_ == Op::Pow) {
            const Function f = function_;
            nextToken();
            Node* right = power();
            left = binary(Op::Pow, f, left, right);
        }
        return left;
    }

    // power := { "+" | "-" } base; the sign binds tighter than "^"
    Node* power() {
        // A run of signs collapses to one negation or none, so "-+-2" is 2. Since the sign binds
        // tighter than "^", "-2^2" is (-2)^2 = 4, and "2^-1" is 0.5.
        bool negate = false;
        while (token_ == Token::Infix && (infixOp_ == Op::Add || infixOp_ == Op::Sub)) {
            if (infixOp_ == Op::Sub)
                negate = !negate;
            nextToken();
        }
        Node* b = base();
        if (!negate)
            return b;
        Node* args[1] = {b};
        return make(KindFunction + 1 + KindPure, Op::Neg, erase<F1>(opNeg), nullptr, args, 1);
    }

    Node* base() {
        // All recursion passes through here, so this bounds the parser's stack.
        struct Guard {
            int& depth;
            explicit Guard(int& d) : depth(++d) {}
            ~Guard() { --depth; }
        } guard(nesting_);
        // nesting_ counts the base() calls now active, so deeply nested parentheses or function
        // arguments fail instead of exhausting the stack.
        if (nesting_ > MaxNesting) {
            fail();
            return nullptr;
        }

        switch (token_) {
        case Token::Number: {
            Node* n = leaf(KindConstant, Op::Constant);
            if (n != nullptr)
                n->value = value_;
            nextToken();
            return n;
        }
        case Token::Variable: {
            Node* n = leaf(KindVariable, Op::Variable);
            if (n != nullptr)
                n->address = address_;
            nextToken();
            return n;
        }
        case Token::Function: return function();
        // Parentheses hold a full list, so "(1, 2) * 3" is 6.
        case Token::Open: {
            nextToken();
            Node* n = list();
            if (token_ != Token::Close) {
                fail();
                freeNode(n);
                return nullptr;
            }
            nextToken();
            return n;
        }
        default: fail(); return nullptr;
        }
    }

    Node* function() {
        // Copied before nextToken overwrites the parser's token fields.
        const int kind = kind_;
        const Function f = function_;
        void* const context = context_;
        const int count = arityOf(kind);
        // Closures always go through the generic call path; a plain one-argument function gets the
        // direct Call1 shortcut.
        const Op op = isClosure(kind) ? Op::Closure : count == 1 ? Op::Call1 : Op::Call;
        Node* args[MaxArguments] = {};
        nextToken();

        if (count == 0) {
            if (token_ == Token::Open) {  // "pi" and "pi()" alike
                nextToken();
                if (token_ != Token::Close) {
                    fail();
                    return nullptr;
                }
                nextToken();
            }
            return make(kind, op, f, context, args, 0);
        }
        // The argument is only a power, so "sin x*2" is (sin x)*2 and "sin 2^2" is (sin 2)^2.
        if (count == 1) {  // parentheses optional: the argument is a power
            args[0] = power();
            return make(kind, op, f, context, args, 1);
        }
        // Two or more arguments need parentheses holding exactly count comma-separated
        // expressions; each is an expr, so a comma ends an argument rather than forming a comma
        // operator.
        if (token_ != Token::Open) {
            fail();
            return nullptr;
        }
        int parsed = 0;
        for (; parsed < count && !failed_; ++parsed) {
            // Skips the "(" on the first pass and the "," on each later one.
            nextToken();
            args[parsed] = expr();
            if (parsed + 1 < count && token_ != Token::Separator)
                fail();
        }
        if (token_ != Token::Close)
            fail();
        Node* n = make(kind, op, f, context, args, parsed);  // frees the arguments on failure
        if (n != nullptr)
            nextToken();
        return n;
    }

    const char* start_;
    const char* next_;
    const Variable* variables_;
    int variableCount_;

    Token token_ = Token::End;
    double value_ = 0.0;
    Op infixOp_ = Op::Add;
    int kind_ = 0;
    Function function_ = nullptr;
    void* context_ = nullptr;
    const double* address_ = nullptr;

    bool failed_ = false;
    int errorPosition_ = 0;
    int nesting_ = 0;
};

}  // namespace

Node* Compile(const char* text, const Variable* variables, int variableCount, int* errorPosition) {
    // A null text reads as empty; a null or negative binding list as no bindings.
    Parser parser(text != nullptr ? text : "", variableCount > 0 ? variables : nullptr,
                  variables != nullptr && variableCount > 0 ? variableCount : 0);
    Node* root = parser.parse();
    if (root != nullptr) {
        // Folding comes before flattening, so the program refers to the folded constants; both
        // steps are skipped when the parse failed.
        fold(root);
        root->program = flatten(root);
    }
    if (errorPosition != nullptr)
        *errorPosition = root != nullptr ? 0 : parser.errorPosition();
    return root;
}

double Evaluate(const Node* tree) {
    // A null tree, as a failed Compile returns, evaluates to NaN.
    if (tree == nullptr)
        return kNaN;
    return tree->program != nullptr ? run(*tree->program) : eval(tree);
}

void Free(Node* tree) {
    // Releases every node and the root's flattened program; a null tree does nothing.
    freeNode(tree);
}

}  // namespace expr
