/*
 * Carries either a value or an error through return values. A failing function returns err(...),
 * whose Err wrapper converts implicitly into a Result whose error type can be built from it; a
 * succeeding one returns the plain value. Callers test ok() before reaching for value() or
 * error(). The void form has no value and keeps a flag beside its error.
 */
#pragma once
// A value or an error. Errors in this program are values with fixed texts; this carries them
// without exceptions. E defaults to a plain text, which is what the command boundary sends.
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace sorvi {

template <typename E>
struct Err {
    E error;
};
template <typename E>
Err<std::decay_t<E>> err(E&& e) { return {std::forward<E>(e)}; }
// A string literal picks this overload over the template, so the error owns its text instead of
// holding a pointer.
inline Err<std::string> err(const char* e) { return {std::string(e)}; }

template <typename T, typename E = std::string>
class [[nodiscard]] Result {
public:
    // Alternatives are addressed by index, not by type, so T and E may be the same, as in
    // Result<std::string>.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Throws std::bad_variant_access when the result holds an error; error() does the same on a
    // success.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    const E& error() const { return std::get<1>(v_); }
    E& error() { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <typename F, typename = std::enable_if_t<std::is_constructible_v<E, F>>>
    Result(Err<F> e) : error_(E(std::move(e.error))), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Does not throw on success, unlike the general form: it returns the default-constructed E.
    const E& error() const { return error_; }
    E& error() { return error_; }

private:
    E error_{};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace sorvi
