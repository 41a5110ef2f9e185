#include "commands/bindings_ts.hpp"

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/text.hpp"
#include "events/events.hpp"

namespace sorvi::commands {

namespace {

constexpr std::string_view kHeader = R"TS(// This file is generated from the command registry by sorvi_bindgen. Do not edit it by hand:
// change the registry and run `build/sorvi_bindgen frontend/src/bindings.ts`.
/* eslint-disable */

/** The page bridge the program installs as `window.__SORVI__`. */
export interface SorviTransport {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: { event: string; payload: unknown }) => void): () => void;
}

function transport(): SorviTransport {
  const bridge = (globalThis as unknown as { __SORVI__?: SorviTransport }).__SORVI__;
  if (!bridge) throw new Error("The program's page bridge (window.__SORVI__) is missing");
  return bridge;
}

async function invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return (await transport().invoke(cmd, args)) as T;
}

/** The reply of a command that answers a value or an error text. */
export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

// A rejection with a script Error is a failure of the channel itself, not the command's answer.
async function settle<T>(call: Promise<T>): Promise<Result<T, string>> {
  try {
    return { status: "ok", data: await call };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as string };
  }
}
)TS";

constexpr std::string_view kListen = R"TS(
/** The payload type of each event, by name. */
export type EventPayloads = {
%PAYLOADS%};

export type EventName = keyof EventPayloads;

export type Event<E extends EventName> = { event: E; payload: EventPayloads[E] };

export type UnlistenFn = () => void;

/** Subscribes to an event; the promise gives the function that ends the subscription. */
export async function listen<E extends EventName>(
  event: E,
  handler: (event: Event<E>) => void,
): Promise<UnlistenFn> {
  return transport().listen(event, (e) => handler(e as Event<E>));
}
)TS";

std::string strip_wrapper(std::string_view text, std::string_view wrapper) {
    return std::string(text.substr(wrapper.size(), text.size() - wrapper.size() - 1));
}

bool wrapped(std::string_view text, std::string_view wrapper) {
    return text.starts_with(wrapper) && text.ends_with('>');
}

std::string doc_comment(std::string_view doc, std::string_view indent) {
    if (doc.empty()) return {};
    std::string out = fmt::format("{}/**\n", indent);
    std::size_t start = 0;
    while (start <= doc.size()) {
        auto end = doc.find('\n', start);
        if (end == std::string_view::npos) end = doc.size();
        out += fmt::format("{} *{}\n", indent, doc.substr(start, end - start));
        start = end + 1;
    }
    out += fmt::format("{} */\n", indent);
    return out;
}

std::string type_declaration(const TypeDescription& type) {
    std::string out = doc_comment(type.doc, "");
    if (type.kind == TypeKind::Enumeration) {
        std::string values;
        for (const auto& value : type.values) values += fmt::format("{}\"{}\"", values.empty() ? "" : " | ", value);
        return out + fmt::format("export type {} = {};\n", type.name, values);
    }
    out += fmt::format("export type {} = {{\n", type.name);
    for (const auto& field : type.fields) {
        out += doc_comment(field.doc, "  ");
        std::string ts = typescript_type(field.type);
        if (field.nullable) ts += " | null";
        out += fmt::format("  {}{}: {};\n", field.key, field.optional ? "?" : "", ts);
    }
    return out + "};\n";
}

std::string command_function(const CommandDescription& command) {
    std::string params, keys;
    for (const auto& argument : command.arguments) {
        const std::string key = to_camel_case(argument.name);
        params += fmt::format("{}{}: {}", params.empty() ? "" : ", ", key, typescript_type(argument.type));
        keys += fmt::format("{}{}", keys.empty() ? "" : ", ", key);
    }
    const std::string args = keys.empty() ? "{}" : fmt::format("{{ {} }}", keys);
    const std::string result = typescript_type(command.result_type);
    std::string out = doc_comment(command.documentation, "  ");
    const std::string head = fmt::format("  async {}({})", to_camel_case(command.name), params);
    switch (command.result_kind) {
        case ResultKind::None:
            out += fmt::format("{}: Promise<void> {{\n    await invoke<null>(\"{}\", {});\n  }},\n", head, command.name,
                               args);
            break;
        case ResultKind::Plain:
            out += fmt::format("{}: Promise<{}> {{\n    return await invoke<{}>(\"{}\", {});\n  }},\n", head, result,
                               result, command.name, args);
            break;
        case ResultKind::ValueOrError:
            out += fmt::format("{}: Promise<Result<{}, string>> {{\n    return await settle(invoke<{}>(\"{}\", {}));\n  }},\n",
                               head, result, result, command.name, args);
            break;
    }
    return out;
}

}  // namespace

std::string typescript_type(std::string_view text) {
    if (text == "string") return "string";
    if (text == "boolean") return "boolean";
    if (text == "f32" || text == "f64" || text == "i64" || text == "u64" || text == "usize") return "number";
    if (text == "null") return "null";
    if (wrapped(text, "optional<")) return typescript_type(strip_wrapper(text, "optional<")) + " | null";
    if (wrapped(text, "list<")) {
        auto inner = typescript_type(strip_wrapper(text, "list<"));
        return inner.find(' ') == std::string::npos ? inner + "[]" : "(" + inner + ")[]";
    }
    if (wrapped(text, "map<")) return fmt::format("{{ [key: string]: {} }}", typescript_type(strip_wrapper(text, "map<")));
    return std::string(text);
}

std::string generate_bindings(const std::vector<CommandDescription>& commands, const TypeRegistry& types) {
    std::string out(kHeader);

    out += "\n// ---- types that cross the command boundary\n\n";
    for (const auto& type : types.types()) out += type_declaration(type) + "\n";

    out += "// ---- commands, in registry order\n\nexport const commands = {\n";
    for (const auto& command : commands) out += command_function(command);
    out += "};\n";

    out += "\n// ---- events\n\n";
    for (const auto& payload : events::payload_types())
        out += fmt::format("export type {} = {};\n", payload.name, payload.declaration);
    out += "\n/** Every event the program sends, in catalogue order. */\nexport const events = [\n";
    for (const auto& event : events::event_catalogue()) out += fmt::format("  \"{}\",\n", event.name);
    out += "] as const;\n";

    std::string payloads;
    for (const auto& event : events::event_catalogue())
        payloads += fmt::format("  \"{}\": {};\n", event.name, event.payload_type);
    std::string listen(kListen);
    listen.replace(listen.find("%PAYLOADS%"), 10, payloads);
    out += listen;
    return out;
}

std::string generate_app_bindings() {
    TypeRegistry types;
    const auto commands = build_command_registry(types);
    return generate_bindings(commands, types);
}

}  // namespace sorvi::commands
