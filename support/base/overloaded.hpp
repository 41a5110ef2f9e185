#pragma once
// Visits a variant with one lambda per alternative: std::visit(Overloaded{...}, v).
namespace sorvi {

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace sorvi
