/*
 * Turns JSON argument values into C++ values, words the refusals, and routes calls by command
 * name. A reader returns either the value or a cause; `read_argument` wraps that cause with
 * `argument_error` into the text the call is rejected with. `CommandTable` keeps the commands in
 * the given order beside an index from name to position, which the lookup behind `dispatch` uses.
 * A synchronous command runs inside `dispatch`, while an asynchronous one leaves as a task that
 * takes the call with it.
 */
#include "commands/command.hpp"

#include <cmath>
#include <limits>

#include "settings/serialization.hpp"

namespace sorvi::commands {

std::string describe_json(const Json& value) { return settings::describe_json_value(value); }

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", describe_json(value), expected);
}

// Two names are joined with "or"; from three on they become a comma list, so a, b and c end in
// "expected one of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& variants) {
    switch (variants.size()) {
        case 0: return fmt::format("unknown variant `{}`, there are no variants", name);
        case 1: return fmt::format("unknown variant `{}`, expected `{}`", name, variants[0]);
        case 2: return fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, variants[0], variants[1]);
        default: break;
    }
    std::string list;
    for (auto v : variants) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", v);
    return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

Result<std::string> ArgReader<std::string>::read(const Json& value) {
    if (!value.is_string()) return err(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<bool> ArgReader<bool>::read(const Json& value) {
    if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

Result<double> ArgReader<double>::read(const Json& value) {
    // Integers are numbers too; booleans and strings are not.
    if (!value.is_number()) return err(invalid_type(value, "f64"));
    return value.get<double>();
}

Result<float> ArgReader<float>::read(const Json& value) {
    if (!value.is_number()) return err(invalid_type(value, "f32"));
    // Range is checked on the double before narrowing: 1e39 is finite but above the float maximum
    // of about 3.4e38, so it is refused. Infinities and NaN skip that check and are passed on.
    const double wide = value.get<double>();
    if (std::isfinite(wide) && std::fabs(wide) > std::numeric_limits<float>::max())
        return err(invalid_value(value, "f32"));
    return static_cast<float>(wide);
}

Result<std::int64_t> ArgReader<std::int64_t>::read(const Json& value) {
    // The unsigned test has to come first, because `is_number_integer` is also true for unsigned
    // values. Otherwise 9223372036854775808, one above the i64 maximum, would reach the plain
    // conversion and wrap to a negative number. A float such as 5.0 fails both tests and is
    // refused by type.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return err(invalid_value(value, "i64"));
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return err(invalid_type(value, "i64"));
}

Result<std::size_t> ArgReader<std::size_t>::read(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::numeric_limits<std::size_t>::max()) return err(invalid_value(value, "usize"));
        return static_cast<std::size_t>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        // A negative integer has the right type but not the right range, so -1 gets the "invalid
        // value" text.
        if (i < 0) return err(invalid_value(value, "usize"));
        return static_cast<std::size_t>(i);
    }
    return err(invalid_type(value, "usize"));
}

std::string argument_error(std::string_view command, std::string_view key, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string missing_key_cause(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_cause(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string missing_manager_error(std::string_view command, std::string_view parameter) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
        parameter, command);
}

CommandTable::CommandTable(std::vector<Command> commands) : commands_(std::move(commands)) {
    // With a name declared twice the first declaration serves; the registry test keeps names unique.
    for (std::size_t i = 0; i < commands_.size(); ++i) index_.emplace(commands_[i].name(), i);
}

const Command* CommandTable::find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &commands_[it->second];
}

// On false the call is untouched and the caller still owes a reply. On true for an asynchronous
// command, `invoke` has been moved from and must not be used again. The task holds `app` by
// reference, so the handle must outlive it.
bool CommandTable::dispatch(shell::AppHandle& app, shell::Invoke& invoke) const {
    const Command* command = find(invoke.command);
    if (!command) return false;
    if (!command->asynchronous()) {
        command->call(app, invoke);
        return true;
    }
    // The task owns the call and a copy of the command, so neither depends on the caller.
    auto task = [&app, command = *command, invoke = std::move(invoke)] { command.call(app, invoke); };
    if (command->runs_blocking())
        app.spawn_blocking(std::move(task));
    else
        app.spawn(std::move(task));
    return true;
}

std::vector<CommandDescription> CommandTable::describe() const {
    std::vector<CommandDescription> out;
    out.reserve(commands_.size());
    for (const auto& command : commands_) out.push_back(command.description());
    return out;
}

}  // namespace sorvi::commands
