#pragma once
// A forward complex FFT of one size, planned once with FFTW. Executing a plan is thread-safe, and
// each caller brings its own scratch buffer, so a model can keep its plan and stay read-only
// while it transcribes.
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"

namespace tarsel {

class ComplexFft {
public:
    // Fails with a text when FFTW cannot plan the size or allocate its buffer.
    static sorvi::Result<ComplexFft, std::string> create(std::size_t size);
    ComplexFft(ComplexFft&&) noexcept;
    ComplexFft& operator=(ComplexFft&&) noexcept;
    ~ComplexFft();

    std::size_t size() const { return size_; }
    // Bins 0 .. size / 2 of a real spectrum.
    std::size_t bins() const { return size_ / 2 + 1; }

    // Scratch memory for one transform, aligned as the plan expects.
    class Scratch {
    public:
        Scratch(Scratch&&) noexcept;
        Scratch& operator=(Scratch&&) noexcept;
        ~Scratch();

    private:
        friend class ComplexFft;
        struct Buffer;
        explicit Scratch(std::unique_ptr<Buffer> buffer);
        std::unique_ptr<Buffer> buffer_;
    };
    Scratch scratch() const;

    // re² + im² of bins 0 .. size / 2 of the transform of `frame` (real values, imaginary parts
    // 0), zero-padded to the plan's size. `frame` holds at most size() values; `power` receives
    // exactly bins() values.
    void power_spectrum(std::span<const float> frame, std::span<float> power, Scratch& scratch) const;

private:
    struct Plan;
    ComplexFft(std::size_t size, std::unique_ptr<Plan> plan);
    std::size_t size_ = 0;
    std::unique_ptr<Plan> plan_;
};

}  // namespace tarsel
