#pragma once
// Errors of the Parakeet engine. The wrapped causes (ONNX Runtime, I/O, shapes) are kept but
// their Display texts carry no detail of them.
#include <string>

namespace tarsel {

class ParakeetError {
public:
    enum class Kind { Ort, Io, Shape, InputNotFound, OutputNotFound, TensorShape };

    ParakeetError() = default;
    static ParakeetError ort(std::string cause) { return {Kind::Ort, std::move(cause)}; }
    static ParakeetError io(std::string cause) { return {Kind::Io, std::move(cause)}; }
    static ParakeetError shape(std::string cause) { return {Kind::Shape, std::move(cause)}; }
    static ParakeetError input_not_found(std::string name) { return {Kind::InputNotFound, std::move(name)}; }
    static ParakeetError output_not_found(std::string name) { return {Kind::OutputNotFound, std::move(name)}; }
    static ParakeetError tensor_shape(std::string name) { return {Kind::TensorShape, std::move(name)}; }

    Kind kind() const { return kind_; }
    // The cause's text (Ort, Io, Shape) or the carried name.
    const std::string& detail() const { return detail_; }
    // The Display text: what the user reads.
    std::string message() const;
    // The variant name with its payload, for logs.
    std::string debug() const;

private:
    ParakeetError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_ = Kind::Ort;
    std::string detail_;
};

}  // namespace tarsel
