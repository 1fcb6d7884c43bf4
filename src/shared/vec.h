// Double-precision plane and space vectors of the game logic.
//
// dvec2 and dvec3 are plain value types: indexable, copyable, with
// component-wise arithmetic. The named procedures below (dvec2_add,
// dvec2_sub, dvec2_map, ...) keep the exact order of floating-point
// operations the game relies on; the operators are shorthands for them.
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

template <std::size_t N>
struct dvec {
    double data[N] = {};

    constexpr dvec() = default;
    // One number fills every component.
    constexpr explicit dvec(double x)
    {
        for (std::size_t i = 0; i < N; ++i)
            data[i] = x;
    }
    template <typename... T>
        requires(sizeof...(T) == N && N > 1 && (std::is_arithmetic_v<T> && ...))
    constexpr dvec(T... xs) : data{static_cast<double>(xs)...}
    {
    }

    constexpr double& operator[](std::size_t i) { return data[i]; }
    constexpr const double& operator[](std::size_t i) const { return data[i]; }
    static constexpr std::size_t size() { return N; }

    friend constexpr bool operator==(const dvec&, const dvec&) = default;
};

using dvec2 = dvec<2>;
using dvec3 = dvec<3>;

// Component-wise map, component 0 first.
template <std::size_t N, typename F>
constexpr dvec<N> dvec_map(F&& f, const dvec<N>& a)
{
    dvec<N> r;
    for (std::size_t i = 0; i < N; ++i)
        r[i] = f(a[i]);
    return r;
}

template <std::size_t N, typename F>
constexpr dvec<N> dvec_map(F&& f, const dvec<N>& a, const dvec<N>& b)
{
    dvec<N> r;
    for (std::size_t i = 0; i < N; ++i)
        r[i] = f(a[i], b[i]);
    return r;
}

template <typename F>
constexpr dvec2 dvec2_map(F&& f, const dvec2& a) { return dvec_map(std::forward<F>(f), a); }
template <typename F>
constexpr dvec2 dvec2_map(F&& f, const dvec2& a, const dvec2& b) { return dvec_map(std::forward<F>(f), a, b); }
template <typename F>
constexpr dvec3 dvec3_map(F&& f, const dvec3& a) { return dvec_map(std::forward<F>(f), a); }
template <typename F>
constexpr dvec3 dvec3_map(F&& f, const dvec3& a, const dvec3& b) { return dvec_map(std::forward<F>(f), a, b); }

template <std::size_t N>
constexpr dvec<N> operator+(const dvec<N>& a, const dvec<N>& b)
{
    return dvec_map([](double x, double y) { return x + y; }, a, b);
}

template <std::size_t N>
constexpr dvec<N>& operator+=(dvec<N>& a, const dvec<N>& b) { return a = a + b; }

// Scaling by a number, from either side.
template <std::size_t N>
constexpr dvec<N> operator*(double s, const dvec<N>& v)
{
    return dvec_map([s](double x) { return s * x; }, v);
}

template <std::size_t N>
constexpr dvec<N> operator*(const dvec<N>& v, double s) { return s * v; }

// Component-wise product.
template <std::size_t N>
constexpr dvec<N> operator*(const dvec<N>& a, const dvec<N>& b)
{
    return dvec_map([](double x, double y) { return x * y; }, a, b);
}

// Negation and difference are a plus the negated rest; (-1) * b is exact, so
// a - b here gives the same bits as a component-wise subtraction.
constexpr dvec2 operator-(const dvec2& a) { return -1.0 * a; }
constexpr dvec2 operator-(const dvec2& a, const dvec2& b) { return a + (-1.0 * b); }

// Sums, left to right: ((a + b) + c) + ...; no argument is the zero vector.
template <std::size_t N, typename... Rest>
constexpr dvec<N> dvec_add(const dvec<N>& a, const Rest&... rest)
{
    dvec<N> sum = a;
    ((sum = sum + rest), ...);
    return sum;
}

constexpr dvec2 dvec2_add() { return dvec2(); }
template <typename... Rest>
constexpr dvec2 dvec2_add(const dvec2& a, const Rest&... rest) { return dvec_add(a, rest...); }
constexpr dvec3 dvec3_add() { return dvec3(); }
template <typename... Rest>
constexpr dvec3 dvec3_add(const dvec3& a, const Rest&... rest) { return dvec_add(a, rest...); }

// a minus the sum of the rest: a + (-1) * (b + c + ...). With one argument,
// the negation. The rest is summed before it is negated, so a - b - c is
// rounded for b + c first. From three subtrahends on, the sum starts from a
// zero vector, which turns a -0 component of b into +0.
constexpr dvec2 dvec2_sub(const dvec2& a) { return -a; }
template <typename... Rest>
constexpr dvec2 dvec2_sub(const dvec2& a, const dvec2& b, const Rest&... rest)
{
    if constexpr (sizeof...(Rest) >= 2)
        return a + (-1.0 * dvec2_add(dvec2(), b, rest...));
    else
        return a + (-1.0 * dvec2_add(b, rest...));
}

constexpr dvec2 dvec2_mul(double s, const dvec2& v) { return s * v; }
constexpr dvec2 dvec2_mul(const dvec2& v, double s) { return s * v; }
constexpr dvec2 dvec2_mul(const dvec2& a, const dvec2& b) { return a * b; }
constexpr dvec3 dvec3_mul(double s, const dvec3& v) { return s * v; }
constexpr dvec3 dvec3_mul(const dvec3& v, double s) { return s * v; }
constexpr dvec3 dvec3_mul(const dvec3& a, const dvec3& b) { return a * b; }

// The single-precision arrays the drawing layer takes; each component is
// rounded to the nearest float.
constexpr std::array<float, 2> dvec2_to_vec2(const dvec2& v)
{
    return {static_cast<float>(v[0]), static_cast<float>(v[1])};
}

constexpr std::array<float, 3> dvec3_to_vec3(const dvec3& v)
{
    return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}
