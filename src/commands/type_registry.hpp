#pragma once
// Descriptions of the named types that cross the command boundary, the source of the front end's
// type declarations. A type is described once, the first time a command signature (or a field of
// a described type) reaches it, followed by the named types inside it.
//
// Type texts: "string", "boolean", "f32", "f64", "i64", "u64", "usize", "null", "list<T>",
// "optional<T>", "map<T>" (string keys) and the names of named types.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi::commands {

enum class TypeKind { Record, Enumeration };

struct FieldDescription {
    std::string key;
    std::string type;       // the value's type; a nullable field's inner type
    bool optional = false;  // the key may be missing on input (the field has a default)
    bool nullable = false;  // the value may be null
    std::string doc;
    bool operator==(const FieldDescription&) const = default;
};

struct TypeDescription {
    std::string name;
    std::string module;
    TypeKind kind = TypeKind::Record;
    std::string doc;
    std::vector<FieldDescription> fields;  // records
    std::vector<std::string> values;       // enumerations, each its JSON string
    bool operator==(const TypeDescription&) const = default;
};

class TypeRegistry {
public:
    // Registers every named type that the type text refers to, nested ones included.
    void reach(std::string_view type_text);
    const std::vector<TypeDescription>& types() const { return types_; }
    const TypeDescription* find(std::string_view name) const;

private:
    void reach_named(const std::string& name);
    std::vector<TypeDescription> types_;
};

// The definition of a named type the command layer knows of; nothing for any other name.
const TypeDescription* known_type(std::string_view name);

// The named types a type text refers to directly, in order ("list<optional<ModelInfo>>" -> ModelInfo).
std::vector<std::string> named_types_in(std::string_view type_text);

}  // namespace sorvi::commands
