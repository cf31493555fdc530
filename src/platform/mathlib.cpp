// The math library through dlopen: the program links no symbol of it, so the dynamic loader
// leaves it out at start.
#include "platform/mathlib.h"

#include <bit>
#include <cstdint>
#include <dlfcn.h>
#include <gnu/lib-names.h>
#include <limits>

#include "base/message.h"

using Fn1 = double (*)(double);
using Fn2 = double (*)(double, double);

// The functions, in the order of their names.
enum { SIN, COS, EXP, LOG, SQRT, POW, ATAN2, FMOD, FUNCTION_COUNT };
constexpr const char* function_names[FUNCTION_COUNT] = {"sin",  "cos", "exp",   "log",
                                                        "sqrt", "pow", "atan2", "fmod"};

// Function `which` of the math library; a library or function that cannot be had ends the
// script as a fatal error.
static void* math_function(int which) {
    static void* library = dlopen(LIBM_SO, RTLD_NOW | RTLD_LOCAL);
    static void* functions[FUNCTION_COUNT];
    void*& fn = functions[which];
    if (!fn && library) fn = dlsym(library, function_names[which]);
    if (!fn) fatal_error("Can't load %s from %s", function_names[which], LIBM_SO);
    return fn;
}

double math_sin(double x) {
    return reinterpret_cast<Fn1>(math_function(SIN))(x);
}
double math_cos(double x) {
    return reinterpret_cast<Fn1>(math_function(COS))(x);
}
double math_exp(double x) {
    return reinterpret_cast<Fn1>(math_function(EXP))(x);
}
double math_log(double x) {
    return reinterpret_cast<Fn1>(math_function(LOG))(x);
}
double math_sqrt(double x) {
    return reinterpret_cast<Fn1>(math_function(SQRT))(x);
}
double math_pow(double x, double y) {
    return reinterpret_cast<Fn2>(math_function(POW))(x, y);
}
double math_atan2(double y, double x) {
    return reinterpret_cast<Fn2>(math_function(ATAN2))(y, x);
}
double math_fmod(double x, double y) {
    return reinterpret_cast<Fn2>(math_function(FMOD))(x, y);
}

double math_pow2(int n) {
    if (n > 1023) return std::numeric_limits<double>::infinity();
    // a normal number: the biased exponent alone; below, a subnormal of one bit
    if (n >= -1022) return std::bit_cast<double>(static_cast<uint64_t>(n + 1023) << 52);
    if (n >= -1074) return std::bit_cast<double>(uint64_t{1} << (n + 1074));
    return 0.0;
}
