#pragma once
// The wrapper convention of front-end commands. A command is declared once, from its body:
//
//     command<&get_log_dir_path>("get_log_dir_path")
//     command<&change_binding>("change_binding", "id", "binding")
//     command<&download_model>("download_model", "model_id", "model_manager").async()
//
// The body's parameters decide everything else:
// - a first parameter `shell::AppHandle&` (or const&) receives the application handle;
// - a `std::shared_ptr<M>` parameter is a shared manager, looked up by type in managed state;
// - every other parameter is an argument, read from the call's JSON object under the camelCase
//   form of its snake_case name.
// The return type gives the result kind: void is none, `Result<T>` (error text) is
// value-or-error, anything else a plain value.
//
// Argument and result types: std::string, bool, float, double, std::int64_t, std::size_t,
// std::vector<T>, std::optional<T>, and named records and enumerations. A named type needs a
// `TypeName` specialisation and a way to be read: nlohmann from_json (an exception's text becomes
// the cause), or, for exact refusal texts, an `ArgReader` specialisation returning a Result.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/result.hpp"
#include "commands/text.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::commands {

using Json = shell::Json;

// ---- registry entries

enum class ResultKind { None, Plain, ValueOrError };

struct ArgumentDescription {
    std::string name;  // snake_case; travels as its camelCase form
    std::string type;  // type text, see TypeName
    bool operator==(const ArgumentDescription&) const = default;
};

struct CommandDescription {
    std::string name;
    std::vector<ArgumentDescription> arguments;
    ResultKind result_kind = ResultKind::None;
    // Type text of the success value; "null" for kind none and for an empty success.
    std::string result_type;
    std::string documentation;
    bool asynchronous = false;
};

// ---- type texts: "string", "boolean", "f32", "f64", "i64", "usize", "list<T>", "optional<T>",
// "null", and the names of named types.

template <typename T, typename = void>
struct TypeName;  // specialise for named types: static std::string text();

template <> struct TypeName<void> { static std::string text() { return "null"; } };
template <> struct TypeName<std::string> { static std::string text() { return "string"; } };
template <> struct TypeName<bool> { static std::string text() { return "boolean"; } };
template <> struct TypeName<float> { static std::string text() { return "f32"; } };
template <> struct TypeName<double> { static std::string text() { return "f64"; } };
template <> struct TypeName<std::int64_t> { static std::string text() { return "i64"; } };
template <> struct TypeName<std::size_t> { static std::string text() { return "usize"; } };
template <typename T>
struct TypeName<std::vector<T>> { static std::string text() { return "list<" + TypeName<T>::text() + ">"; } };
template <typename T>
struct TypeName<std::optional<T>> { static std::string text() { return "optional<" + TypeName<T>::text() + ">"; } };

// ---- conversion refusals, worded alike for every type

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json(const Json& value);
// "invalid type: {described value}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);
// "invalid value: {described value}, expected {expected}"
std::string invalid_value(const Json& value, std::string_view expected);
// "unknown variant `{name}`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& variants);

// ---- reading one argument value

template <typename T, typename = void>
struct ArgReader {
    static Result<T> read(const Json& value) {
        try {
            // Types that only convert from the unordered JSON type are read through it.
            if constexpr (nlohmann::detail::has_from_json<Json, T>::value)
                return value.get<T>();
            else
                return nlohmann::json(value).get<T>();
        } catch (const std::exception& e) {
            return err(strip_reader_prefix(e.what()));
        }
    }
    // The JSON reader prefixes its texts with an id in brackets; the front end shows only the text.
    static std::string strip_reader_prefix(std::string_view what) {
        if (what.starts_with("[json.exception.")) {
            auto end = what.find("] ");
            if (end != std::string_view::npos) what.remove_prefix(end + 2);
        }
        return std::string(what);
    }
};

template <> struct ArgReader<std::string> { static Result<std::string> read(const Json& value); };
template <> struct ArgReader<bool> { static Result<bool> read(const Json& value); };
template <> struct ArgReader<float> { static Result<float> read(const Json& value); };
template <> struct ArgReader<double> { static Result<double> read(const Json& value); };
template <> struct ArgReader<std::int64_t> { static Result<std::int64_t> read(const Json& value); };
template <> struct ArgReader<std::size_t> { static Result<std::size_t> read(const Json& value); };

template <typename T>
struct ArgReader<std::vector<T>> {
    static Result<std::vector<T>> read(const Json& value) {
        if (!value.is_array()) return err(invalid_type(value, "a sequence"));
        std::vector<T> out;
        out.reserve(value.size());
        for (const auto& item : value) {
            auto element = ArgReader<T>::read(item);
            if (!element) return err(std::move(element.error()));
            out.push_back(std::move(element.value()));
        }
        return out;
    }
};

template <typename T>
struct ArgReader<std::optional<T>> {
    static Result<std::optional<T>> read(const Json& value) {
        if (value.is_null()) return std::optional<T>();
        auto inner = ArgReader<T>::read(value);
        if (!inner) return err(std::move(inner.error()));
        return std::optional<T>(std::move(inner.value()));
    }
};

// ---- writing a reply value

template <typename T, typename = void>
struct ReplyWriter {
    static Json write(const T& value) {
        // Types that only convert to the unordered JSON type keep that type's key order.
        if constexpr (std::is_constructible_v<Json, const T&>)
            return Json(value);
        else
            return Json(nlohmann::json(value));
    }
};
template <typename T>
struct ReplyWriter<std::optional<T>> {
    static Json write(const std::optional<T>& value) { return value ? ReplyWriter<T>::write(*value) : Json(); }
};
template <typename T>
struct ReplyWriter<std::vector<T>> {
    static Json write(const std::vector<T>& values) {
        Json out = Json::array();
        for (const auto& v : values) out.push_back(ReplyWriter<T>::write(v));
        return out;
    }
};

// ---- the wrapper's fixed texts

std::string argument_error(std::string_view command, std::string_view key, std::string_view cause);
std::string missing_key_cause(std::string_view command, std::string_view key);
std::string bytes_payload_cause(std::string_view command, std::string_view key);
std::string missing_manager_error(std::string_view command, std::string_view parameter);

// ---- a command

class Command {
public:
    // Steps of one call from reading the arguments to the reply; replies exactly once.
    using Call = std::function<void(shell::AppHandle&, const shell::Invoke&)>;

    Command(CommandDescription description, Call call)
        : description_(std::move(description)), call_(std::move(call)) {}

    const CommandDescription& description() const { return description_; }
    const std::string& name() const { return description_.name; }
    bool asynchronous() const { return description_.asynchronous; }

    void call(shell::AppHandle& app, const shell::Invoke& invoke) const { call_(app, invoke); }

    // Runs the command as a task on the async runtime instead of inside the dispatcher's call.
    Command async() && {
        description_.asynchronous = true;
        return std::move(*this);
    }
    // An asynchronous command whose body may block for long (network, decoding, engine calls):
    // it runs on the shell's blocking pool.
    Command blocking() && {
        description_.asynchronous = true;
        blocking_ = true;
        return std::move(*this);
    }
    bool runs_blocking() const { return blocking_; }
    // The documentation text of the registry: lines that begin with one space, joined by "\n".
    Command doc(std::string text) && {
        description_.documentation = std::move(text);
        return std::move(*this);
    }

private:
    CommandDescription description_;
    Call call_;
    bool blocking_ = false;
};

namespace detail {

template <typename T> struct IsSharedPtr : std::false_type {};
template <typename T> struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

template <typename R> struct ResultTraits {
    static constexpr ResultKind kind = std::is_void_v<R> ? ResultKind::None : ResultKind::Plain;
    using Value = R;
};
template <typename T, typename E> struct ResultTraits<Result<T, E>> {
    static_assert(std::is_same_v<E, std::string>, "a command's error is always text");
    static constexpr ResultKind kind = ResultKind::ValueOrError;
    using Value = T;
};

template <typename F> struct FnTraits;
template <typename R, typename... Ps> struct FnTraits<R (*)(Ps...)> {
    using Return = R;
    using Params = std::tuple<Ps...>;
};
template <typename R, typename... Ps> struct FnTraits<R (*)(Ps...) noexcept> : FnTraits<R (*)(Ps...)> {};

template <typename Tuple> struct TakesApp : std::false_type {};
template <typename First, typename... Rest> struct TakesApp<std::tuple<First, Rest...>>
    : std::bool_constant<std::is_lvalue_reference_v<First> &&
                         std::is_same_v<std::remove_cvref_t<First>, shell::AppHandle>> {};

template <typename Tuple> struct DropFirst;
template <typename First, typename... Rest> struct DropFirst<std::tuple<First, Rest...>> {
    using Type = std::tuple<Rest...>;
};

template <typename Params, bool App> struct CallParams { using Type = Params; };
template <typename Params> struct CallParams<Params, true> { using Type = typename DropFirst<Params>::Type; };

// Reads one argument; an error is the full reply text.
template <typename T>
Result<T> read_argument(const shell::InvokeBody& body, std::string_view command, std::string_view snake_name) {
    const std::string key = to_camel_case(snake_name);
    if (std::holds_alternative<std::vector<std::uint8_t>>(body))
        return err(argument_error(command, key, bytes_payload_cause(command, key)));
    const Json& object = std::get<Json>(body);
    const Json* value = nullptr;
    if (object.is_object()) {
        auto it = object.find(key);
        if (it != object.end()) value = &*it;
    }
    if (!value) {
        // An optional argument whose key is absent takes no value, as if it were null.
        if constexpr (IsOptional<T>::value)
            return T();
        else
            return err(argument_error(command, key, missing_key_cause(command, key)));
    }
    auto converted = ArgReader<T>::read(*value);
    if (!converted) return err(argument_error(command, key, converted.error()));
    return converted;
}

template <typename Params>
struct Wrapper;

template <typename... Ps>
struct Wrapper<std::tuple<Ps...>> {
    static constexpr std::size_t kCount = sizeof...(Ps);
    template <std::size_t I> using Param = std::remove_cvref_t<std::tuple_element_t<I, std::tuple<Ps...>>>;
    template <std::size_t I> static constexpr bool kIsManager = IsSharedPtr<Param<I>>::value;

    static std::vector<ArgumentDescription> describe(const std::array<std::string, kCount>& names) {
        std::vector<ArgumentDescription> out;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    if constexpr (!kIsManager<I>) out.push_back({names[I], TypeName<Param<I>>::text()});
                }(),
                ...);
        }(std::index_sequence_for<Ps...>{});
        return out;
    }

    using Values = std::tuple<std::optional<std::remove_cvref_t<Ps>>...>;

    // Step 2 of a call: every argument in declaration order; the first failure is the reply.
    static std::optional<std::string> read_arguments(Values& values, const shell::Invoke& invoke, const std::string& command,
                                                     const std::array<std::string, kCount>& names) {
        std::optional<std::string> failure;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((
                 [&] {
                     if constexpr (kIsManager<I>) {
                         return true;
                     } else {
                         auto value = read_argument<Param<I>>(invoke.body, command, names[I]);
                         if (!value) {
                             failure = std::move(value.error());
                             return false;
                         }
                         std::get<I>(values).emplace(std::move(value.value()));
                         return true;
                     }
                 }()) &&
             ...);
        }(std::index_sequence_for<Ps...>{});
        return failure;
    }

    // Step 3: every shared manager, once all arguments were read.
    static std::optional<std::string> read_managers(Values& values, shell::AppHandle& app, const std::string& command,
                                                    const std::array<std::string, kCount>& names) {
        std::optional<std::string> failure;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((
                 [&] {
                     if constexpr (!kIsManager<I>) {
                         return true;
                     } else {
                         auto manager = app.try_state<typename Param<I>::element_type>();
                         if (!manager) {
                             failure = missing_manager_error(command, to_camel_case(names[I]));
                             return false;
                         }
                         std::get<I>(values).emplace(std::move(manager));
                         return true;
                     }
                 }()) &&
             ...);
        }(std::index_sequence_for<Ps...>{});
        return failure;
    }

    // Calls the body with the gathered values, moving them into by-value parameters.
    template <auto Fn, bool App>
    static decltype(auto) invoke_body(shell::AppHandle& app, Values& values) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> decltype(auto) {
            if constexpr (App)
                return Fn(app, static_cast<std::tuple_element_t<I, std::tuple<Ps...>>&&>(*std::get<I>(values))...);
            else
                return Fn(static_cast<std::tuple_element_t<I, std::tuple<Ps...>>&&>(*std::get<I>(values))...);
        }(std::index_sequence_for<Ps...>{});
    }
};

template <typename R>
void reply(const shell::InvokeResolver& resolver, R&& outcome) {
    using Traits = ResultTraits<std::remove_cvref_t<R>>;
    if constexpr (Traits::kind == ResultKind::ValueOrError) {
        if (!outcome.ok()) {
            resolver.reject(std::move(outcome.error()));
        } else if constexpr (std::is_void_v<typename Traits::Value>) {
            resolver.resolve(Json());
        } else {
            resolver.resolve(ReplyWriter<typename Traits::Value>::write(outcome.value()));
        }
    } else {
        resolver.resolve(ReplyWriter<std::remove_cvref_t<R>>::write(outcome));
    }
}

}  // namespace detail

// Declares a command from its body. `names` are the snake_case names of the body's parameters
// after the application handle, managers included, in order.
template <auto Fn, typename... Names>
Command command(std::string name, Names... names) {
    using Traits = detail::FnTraits<decltype(Fn)>;
    constexpr bool kTakesApp = detail::TakesApp<typename Traits::Params>::value;
    using Params = typename detail::CallParams<typename Traits::Params, kTakesApp>::Type;
    using W = detail::Wrapper<Params>;
    using Return = typename Traits::Return;
    using Results = detail::ResultTraits<Return>;
    static_assert(sizeof...(Names) == W::kCount, "one name per parameter besides the application handle");

    std::array<std::string, W::kCount> param_names{std::string(names)...};
    CommandDescription description;
    description.name = name;
    description.arguments = W::describe(param_names);
    description.result_kind = Results::kind;
    if constexpr (Results::kind == ResultKind::None)
        description.result_type = TypeName<void>::text();
    else
        description.result_type = TypeName<std::remove_cvref_t<typename Results::Value>>::text();

    Command::Call call = [name, param_names](shell::AppHandle& app, const shell::Invoke& invoke) {
        typename W::Values values;
        if (auto failure = W::read_arguments(values, invoke, name, param_names)) {
            invoke.resolver.reject(std::move(*failure));
            return;
        }
        if (auto failure = W::read_managers(values, app, name, param_names)) {
            invoke.resolver.reject(std::move(*failure));
            return;
        }
        if constexpr (std::is_void_v<Return>) {
            W::template invoke_body<Fn, kTakesApp>(app, values);
            invoke.resolver.resolve(Json());
        } else {
            detail::reply(invoke.resolver, W::template invoke_body<Fn, kTakesApp>(app, values));
        }
    };
    return Command(std::move(description), std::move(call));
}

// A fixed list of commands in registry order, found by exact name.
class CommandTable {
public:
    explicit CommandTable(std::vector<Command> commands);

    const std::vector<Command>& commands() const { return commands_; }
    // Exact, case-sensitive match on the whole name.
    const Command* find(std::string_view name) const;
    // Hands the call to its command and returns true, or returns false without replying when no
    // command has that name. An asynchronous command runs as a task on the app's async runtime.
    bool dispatch(shell::AppHandle& app, shell::Invoke& invoke) const;
    std::vector<CommandDescription> describe() const;

private:
    std::vector<Command> commands_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace sorvi::commands
