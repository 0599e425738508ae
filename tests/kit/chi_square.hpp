#pragma once
// The chi-square distribution for the statistical tests of random draws: its
// tail and its critical values.
#include <cmath>

namespace quorsa::kit {

// Q(a, x) = Γ(a, x) / Γ(a), the regularized upper incomplete gamma function:
// below x = a + 1 as one minus the power series of P(a, x), above it by the
// continued fraction of Q(a, x) (evaluated by the modified Lentz method).
// Both are scaled by exp(-x) x^a / Γ(a), computed through its logarithm so
// that large a neither overflows nor underflows.
inline double upper_regularized_gamma(double a, double x) {
    if (x <= 0) return 1.0;
    const double scale = std::exp(-x + a * std::log(x) - std::lgamma(a));
    constexpr double epsilon = 1e-16;
    constexpr int max_terms = 1'000'000;
    if (x < a + 1) {
        double term = 1.0 / a;
        double sum = term;
        for (int n = 1; n < max_terms && term > sum * epsilon; ++n) {
            term *= x / (a + n);
            sum += term;
        }
        return 1.0 - sum * scale;
    }
    constexpr double tiny = 1e-300;
    double b = x + 1 - a;
    double c = 1 / tiny;
    double d = 1 / b;
    double fraction = d;
    for (int i = 1; i < max_terms; ++i) {
        const double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::abs(d) < tiny) d = tiny;
        c = b + an / c;
        if (std::abs(c) < tiny) c = tiny;
        d = 1 / d;
        const double step = d * c;
        fraction *= step;
        if (std::abs(step - 1) < epsilon) break;
    }
    return scale * fraction;
}

// The probability that a chi-square variable with `df` degrees of freedom
// exceeds x.
inline double chi_square_tail(double df, double x) { return upper_regularized_gamma(df / 2, x / 2); }

// The value that a chi-square variable with `df` degrees of freedom exceeds
// with probability `alpha`; the tail falls as x grows, so bisection finds it.
inline double chi_square_critical(double df, double alpha) {
    double low = 0;
    double high = df + 10;
    while (chi_square_tail(df, high) > alpha) high *= 2;
    for (int i = 0; i < 200 && high - low > 1e-9 * high; ++i) {
        const double middle = (low + high) / 2;
        (chi_square_tail(df, middle) > alpha ? low : high) = middle;
    }
    return high;
}

}  // namespace quorsa::kit
