#pragma once
// The engine's failure value. Every module fails with its own error cases, each with a fixed
// description text; what crosses module boundaries is this value, carrying the case's domain,
// its code and the description that finally reaches the caller of the C interface.
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace kestrowave {

struct Error {
    std::string domain;  // "ASRError", "ANEOptimizer", "CompiledModel", "Cancellation", ...
    std::int64_t code = 0;
    std::string description;

    bool is(const std::string& d, std::int64_t c) const { return domain == d && code == c; }
};

template <typename T>
using Result = sorvi::Result<T, Error>;
using Status = sorvi::Result<void, Error>;
using sorvi::err;

// The runtime's cancellation failure: what a stopped task fails with at its next check.
inline Error cancellation_error() { return Error{"Cancellation", 0, "The operation was cancelled."}; }

}  // namespace kestrowave
