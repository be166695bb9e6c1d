// Visits a variant with one lambda per alternative:
// std::visit(Overload{[](const A&) {...}, [](const B&) {...}}, value).
#pragma once

namespace ruk {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace ruk
