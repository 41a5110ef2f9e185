#pragma once
// The n-dimensional arrays that carry every model input and output: a shape, strides in
// elements, a data type (with the raw values the model bundle's tooling uses) and storage that
// the array either owns through its deallocator or shares with an owner it keeps alive.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrowave/error.hpp"

namespace kestrowave {

enum class MultiArrayDataType : std::int32_t {
    float16 = 0x10010,
    float32 = 0x10020,  // 65568
    float64 = 0x10040,
    int32 = 0x20020,    // 131104
};

// "Float16", "Float32", "Float64", "Int32".
std::string data_type_name(MultiArrayDataType type);
// Bytes per element.
std::size_t data_type_size(MultiArrayDataType type);

using Shape = std::vector<std::int64_t>;

// "[1, 640]"
std::string format_list(const Shape& values);
// Row-major strides of a dense array of this shape.
Shape dense_strides(const Shape& shape);

class MultiArray {
public:
    using Deallocator = std::function<void(void*)>;

    // A dense array of new zeroed memory.
    static Result<std::shared_ptr<MultiArray>> make(Shape shape, MultiArrayDataType type);
    // An array over `data`, which `deallocator` (may be empty) frees when the array goes.
    // Refuses negative dimensions or strides.
    static Result<std::shared_ptr<MultiArray>> wrap(void* data, Shape shape, MultiArrayDataType type, Shape strides,
                                                    Deallocator deallocator);

    MultiArray(const MultiArray&) = delete;
    MultiArray& operator=(const MultiArray&) = delete;
    ~MultiArray();

    const Shape& shape() const { return shape_; }
    const Shape& strides() const { return strides_; }
    MultiArrayDataType dataType() const { return type_; }
    void* data() { return data_; }
    const void* data() const { return data_; }
    // Logical elements: the product of the dimensions.
    std::int64_t count() const { return count_; }
    // Elements the storage spans from the first to the last addressable one (0 when empty).
    std::int64_t storage_span() const;
    bool is_dense() const { return strides_ == dense_strides(shape_); }

    // Element access by row-major logical index, read and written in the array's own type.
    double get(std::int64_t linear) const;
    void set(std::int64_t linear, double value);
    // Offset in elements of a logical index.
    std::int64_t offset_of(std::int64_t linear) const;

    template <typename T>
    T* data_as() { return static_cast<T*>(data_); }
    template <typename T>
    const T* data_as() const { return static_cast<const T*>(data_); }

private:
    MultiArray() = default;
    void* data_ = nullptr;
    Shape shape_;
    Shape strides_;
    MultiArrayDataType type_ = MultiArrayDataType::float32;
    std::int64_t count_ = 0;
    Deallocator deallocator_;
};

using ArrayRef = std::shared_ptr<MultiArray>;

// Copies the logical elements of `source` into `target` in row-major order; both must have the
// same data type and element count. Strides on either side are honoured.
void copy_elements(const MultiArray& source, MultiArray& target);
// Copies `count` dense elements into a (possibly strided) array of the same type.
void copy_from_dense(const void* source, MultiArray& target);
// Copies a (possibly strided) array into dense memory of its element count.
void copy_to_dense(const MultiArray& source, void* target);

}  // namespace kestrowave
