/*
 * Element-wise arithmetic on value vectors with broadcasting: a vector of one entry stands for
 * that value at every position. The *_into forms work in place and report a length mismatch as
 * error text. mul, add and blend instead treat a mismatch as a broken engine invariant and throw
 * InternalError.
 */
#include "util/values.hpp"

#include <cmath>

#include "util/internal_error.hpp"

namespace tamrix::util {

std::optional<std::size_t> broadcast_len(std::size_t a, std::size_t b) {
    // Equal lengths are checked first, so (1, 1) gives 1; (3, 1) gives 3 and (3, 2) gives none.
    if (a == b) return a;
    if (a == 1) return b;
    if (b == 1) return a;
    return std::nullopt;
}

std::string length_mismatch_text(std::size_t a, std::size_t b) {
    return "Cannot combine vectors of lengths " + std::to_string(a) + " and " + std::to_string(b);
}

namespace {

// Selects rather than branches: which entries change is as good as random.
// t[i] takes v where v wins the choice.
template <bool IsMax>
void choose_each(double* t, std::size_t n, const double* v, bool one) {
    // A single operand entry is read once and compared with every target entry.
    if (one) {
        const double x = v[0];
        for (std::size_t i = 0; i < n; ++i) t[i] = choice_wins(IsMax, x, t[i]) ? x : t[i];
    } else {
        for (std::size_t i = 0; i < n; ++i) t[i] = choice_wins(IsMax, v[i], t[i]) ? v[i] : t[i];
    }
}

template <bool IsMax>
std::expected<void, std::string> choose_into(ValueVec& target, const ValueVec& operand) {
    // Unlike zip_into, the target never grows: a one-entry target with a five-entry operand is a
    // mismatch.
    const std::size_t n = target.size();
    if (operand.size() != n && operand.size() != 1)
        return std::unexpected(length_mismatch_text(n, operand.size()));
    choose_each<IsMax>(target.data(), n, operand.data(), operand.size() == 1);
    return {};
}

}  // namespace

namespace {

// a[i] = f(a[i], b[i]) with either side broadcast; `a` grows when it has one entry.
template <class F>
std::expected<void, std::string> zip_into(ValueVec& a, const double* b, std::size_t bn, F f) {
    // The equal-length case is tested first, so two one-entry vectors stay one entry.
    if (a.size() == bn) {
        for (std::size_t i = 0; i < bn; ++i) a[i] = f(a[i], b[i]);
    } else if (bn == 1) {
        const double y = b[0];
        for (double& x : a) x = f(x, y);
    } else if (a.size() == 1) {
        // x is read before assign overwrites a; a = [2] times b = [1, 2, 3] gives [2, 4, 6].
        const double x = a[0];
        a.assign(b, b + bn);
        for (double& y : a) y = f(x, y);
    } else {
        return std::unexpected(length_mismatch_text(a.size(), bn));
    }
    return {};
}

template <class F>
std::expected<void, std::string> zip_into(ValueVec& a, const ValueVec& b, F f) {
    return zip_into(a, b.data(), b.size(), f);
}

constexpr auto times = [](double x, double y) { return x * y; };

}  // namespace

// mul_into and add_into follow zip_into's rules, so a one-entry a takes on b's length.
std::expected<void, std::string> mul_into(ValueVec& a, const ValueVec& b) { return zip_into(a, b, times); }

std::expected<void, std::string> mul_into(ValueVec& a, const double* b, std::size_t n) {
    return zip_into(a, b, n, times);
}

std::expected<void, std::string> add_into(ValueVec& a, const ValueVec& b) {
    return zip_into(a, b, [](double x, double y) { return x + y; });
}

std::expected<ValueVec, std::string> mul_of(const double* a, std::size_t n, const ValueVec& b) {
    // Fast paths for a broadcast b and for equal lengths avoid copying a first. The remaining
    // cases, a single entry of a or a true mismatch, go through mul_into on a copy.
    if (b.size() == 1) {
        const double y = b[0];
        return mapped(a, n, [y](double x) { return x * y; });
    }
    if (n == b.size()) {
        ValueVec out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
        return out;
    }
    ValueVec out(a, a + n);
    if (auto done = mul_into(out, b); !done) return std::unexpected(std::move(done.error()));
    return out;
}

ValueVec mul(const ValueVec& a, const ValueVec& b) {
    ValueVec out = a;
    if (auto done = mul_into(out, b); !done) throw InternalError(done.error());
    return out;
}

ValueVec add(const ValueVec& a, const ValueVec& b) {
    ValueVec out = a;
    if (auto done = add_into(out, b); !done) throw InternalError(done.error());
    return out;
}

ValueVec scaled(const ValueVec& a, double s) {
    ValueVec out = a;
    for (double& x : out) x *= s;
    return out;
}

void scale_into(ValueVec& out, const ValueVec& a, double s) {
    // out takes a's length, whatever it held before.
    out.resize(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] * s;
}

ValueVec exp_each(const ValueVec& a) {
    ValueVec out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = std::exp(a[i]);
    return out;
}

std::expected<void, std::string> max_into(ValueVec& target, const ValueVec& operand) {
    return choose_into<true>(target, operand);
}

std::expected<void, std::string> min_into(ValueVec& target, const ValueVec& operand) {
    return choose_into<false>(target, operand);
}

ValueVec blend(const ValueVec& pv, const ValueVec& w, const ValueVec& v) {
    // The common length is found pairwise: pv = [10], w = [0.25], v = [2, 6] gives length 2 and
    // out = [10*0.75 + 2*0.25, 10*0.75 + 6*0.25] = [8, 9].
    const auto n1 = broadcast_len(pv.size(), w.size());
    const auto n = n1 ? broadcast_len(*n1, v.size()) : std::nullopt;
    if (!n) throw InternalError("Cannot blend vectors of lengths " + std::to_string(pv.size()) + ", " +
                                std::to_string(w.size()) + " and " + std::to_string(v.size()));
    ValueVec out(*n);
    for (std::size_t i = 0; i < *n; ++i) {
        const double wi = bcast(w, i);
        out[i] = bcast(pv, i) * (1.0 - wi) + bcast(v, i) * wi;
    }
    return out;
}

double mean(const ValueVec& v) {
    double s = 0.0;
    for (double x : v) s += x;
    // An empty vector divides 0 by 0 and gives NaN.
    return s / static_cast<double>(v.size());
}

}  // namespace tamrix::util
