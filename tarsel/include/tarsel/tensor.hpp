#pragma once
// Bounds-checked views of tensor data (ONNX Runtime outputs or our own buffers) and a small
// owning tensor. Every element access checks its indices and throws InvariantViolation when
// one falls outside the tensor, so a model with surprising shapes cannot read past a buffer.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarsel/invariant.hpp"

namespace tarsel {

using Shape = std::vector<std::int64_t>;

// "[1, 80, 3000]"
std::string format_shape(std::span<const std::int64_t> shape);

// Product of the dimensions; a negative dimension is a broken invariant.
std::size_t element_count(std::span<const std::int64_t> shape);

template <typename T>
class TensorView {
public:
    TensorView() = default;
    TensorView(const T* data, std::size_t size, Shape shape) : data_(data), size_(size), shape_(std::move(shape)) {
        ensure(element_count(shape_) == size_, "tensor of shape {} holds {} elements", format_shape(shape_), size_);
    }

    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.size(); }
    std::int64_t dim(std::size_t axis) const {
        ensure(axis < shape_.size(), "axis {} outside a tensor of rank {}", axis, shape_.size());
        return shape_[axis];
    }
    std::size_t size() const { return size_; }
    std::span<const T> values() const { return {data_, size_}; }

    const T& operator[](std::size_t flat) const {
        ensure(flat < size_, "index {} outside a tensor of {} elements", flat, size_);
        return data_[flat];
    }
    // Row-major offset of a full index; every coordinate is checked against its axis.
    std::size_t offset(std::initializer_list<std::int64_t> index) const {
        ensure(index.size() == shape_.size(), "index of rank {} into a tensor of shape {}", index.size(),
               format_shape(shape_));
        std::size_t flat = 0;
        std::size_t axis = 0;
        for (std::int64_t i : index) {
            ensure(i >= 0 && i < shape_[axis], "index {} outside axis {} of a tensor of shape {}", i, axis,
                   format_shape(shape_));
            flat = flat * static_cast<std::size_t>(shape_[axis]) + static_cast<std::size_t>(i);
            ++axis;
        }
        return flat;
    }
    const T& at(std::initializer_list<std::int64_t> index) const { return data_[offset(index)]; }
    // `count` contiguous elements starting at a full index (a row of the last axis, for example).
    std::span<const T> run(std::initializer_list<std::int64_t> index, std::size_t count) const {
        std::size_t start = offset(index);
        ensure(count <= size_ - start, "{} elements from offset {} outside a tensor of {} elements", count, start,
               size_);
        return {data_ + start, count};
    }

private:
    const T* data_ = nullptr;
    std::size_t size_ = 0;
    Shape shape_;
};

template <typename T>
class Tensor {
public:
    Tensor() = default;
    explicit Tensor(Shape shape) : shape_(std::move(shape)), data_(element_count(shape_)) {}

    TensorView<T> view() const { return TensorView<T>(data_.data(), data_.size(), shape_); }
    const Shape& shape() const { return shape_; }
    std::vector<T>& data() { return data_; }
    const std::vector<T>& data() const { return data_; }

private:
    Shape shape_;
    std::vector<T> data_;
};

}  // namespace tarsel
