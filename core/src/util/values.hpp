#pragma once
#include <cstddef>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "util/huge_pages.hpp"

namespace tamrix::util {

// One entry per Monte Carlo path or grid node. A vector of one entry stands for
// the same value everywhere and is broadcast by every combining operation.
using ValueVec = std::vector<double, ValueAllocator<double>>;

// Length of the combination of two vectors, or none if they cannot be broadcast.
std::optional<std::size_t> broadcast_len(std::size_t a, std::size_t b);

// "Cannot combine vectors of lengths {a} and {b}"
std::string length_mismatch_text(std::size_t a, std::size_t b);

// In place: a = a * b, a = a + b (broadcast; a grows when it has one entry).
std::expected<void, std::string> mul_into(ValueVec& a, const ValueVec& b);
std::expected<void, std::string> add_into(ValueVec& a, const ValueVec& b);

// a * b for `a` given as n entries in place (of another owner), broadcast as mul_into.
std::expected<ValueVec, std::string> mul_of(const double* a, std::size_t n, const ValueVec& b);
std::expected<void, std::string> mul_into(ValueVec& a, const double* b, std::size_t n);

// New vectors a * b, a + b; lengths that cannot be broadcast are a programming
// error (InternalError).
ValueVec mul(const ValueVec& a, const ValueVec& b);
ValueVec add(const ValueVec& a, const ValueVec& b);
ValueVec scaled(const ValueVec& a, double s);
// out = a * s, reusing out's storage.
void scale_into(ValueVec& out, const ValueVec& a, double s);
// e^a[i] for every entry.
ValueVec exp_each(const ValueVec& a);

// Whether v wins a ">" (is_max) or "<" choice against the held value t: only
// where it is strictly better. Ties keep t, and so does a NaN on either side
// (every comparison with NaN is false): a NaN held value stays, a NaN value is
// never taken. The one rule for a choice's value and its records.
inline bool choice_wins(bool is_max, double v, double t) { return is_max ? v > t : v < t; }

// target[i] = operand[i] where it wins the choice (choice_wins), the larger
// (smaller) value; target[i] is kept elsewhere. The operand has target's length or 1.
std::expected<void, std::string> max_into(ValueVec& target, const ValueVec& operand);
std::expected<void, std::string> min_into(ValueVec& target, const ValueVec& operand);

// pv * (1 - w) + v * w, broadcast.
ValueVec blend(const ValueVec& pv, const ValueVec& w, const ValueVec& v);

// Reads a[i] through f as a vector copies its range (for mapped).
template <class F>
struct MappedReader {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = double;
    using difference_type = std::ptrdiff_t;
    using pointer = const double*;
    using reference = double;
    const double* p;
    F* f;
    double operator*() const { return (*f)(*p); }
    MappedReader& operator++() { ++p; return *this; }
    MappedReader operator++(int) { MappedReader r = *this; ++p; return r; }
    MappedReader& operator--() { --p; return *this; }
    MappedReader& operator+=(difference_type k) { p += k; return *this; }
    difference_type operator-(const MappedReader& o) const { return p - o.p; }
    bool operator==(const MappedReader& o) const { return p == o.p; }
};

// A new vector of f(a[i]) for the n entries of a, each entry written once (no
// zero fill before the values).
template <class F>
ValueVec mapped(const double* a, std::size_t n, F f) {
    return ValueVec(MappedReader<F>{a, &f}, MappedReader<F>{a + n, &f});
}

// Entry i of a vector under broadcasting.
inline double bcast(const ValueVec& v, std::size_t i) { return v.size() == 1 ? v[0] : v[i]; }

double mean(const ValueVec& v);

}  // namespace tamrix::util
