// The functions of the system's math library. The library is loaded at the first call of
// one of them: most scripts call none, and a process that does not load it starts sooner.
// The results are the library's own, bit for bit.
#ifndef TARN_PLATFORM_MATHLIB_H
#define TARN_PLATFORM_MATHLIB_H

double math_sin(double x);
double math_cos(double x);
double math_exp(double x);
double math_log(double x);
double math_sqrt(double x);
double math_pow(double x, double y);
double math_atan2(double y, double x);
double math_fmod(double x, double y);

// 2 to the power n, exactly as ldexp(1, n) gives it: infinite or 0 past the range of a
// double.
double math_pow2(int n);

#endif
