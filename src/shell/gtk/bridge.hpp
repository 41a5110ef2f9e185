#pragma once
// The page side of the native bridge and the texts exchanged with it. Every page gets
// `window.__SORVI__ = { invoke(cmd, args) -> Promise, listen(event, handler) -> unlisten }`;
// calls arrive as script messages on the handler "sorvi", replies and events go back as
// calls of a private, non-writable object of the page.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/app_shell.hpp"

typedef struct _JSCValue JSCValue;

namespace sorvi::shell::gtk {

inline constexpr const char* kBridgeHandler = "sorvi";

// The script injected at document start into the top frame of every view.
std::string_view bridge_user_script();

// A JSON value as a JavaScript literal that is safe to splice into evaluated code: pure ASCII
// (so U+2028/U+2029 and any other separator are escaped), invalid UTF-8 replaced.
std::string js_literal(const Json& value);

// Settles the page's pending call `id`: resolves with `value`, or rejects with it (the error text).
std::string settle_script(std::int64_t id, bool ok, const Json& value);
// Hands an event to the page's listeners of `event`; each gets `{ event, payload }`.
std::string dispatch_script(const std::string& event, const Json& payload);

// One call as posted by the page: { id, cmd, args } or, for a binary body, { id, cmd, bytes: <base64> }.
struct BridgeMessage {
    std::int64_t id = 0;
    std::string command;
    InvokeBody body;
};
// Reads a posted message; an error text describes what was malformed.
Result<BridgeMessage> read_bridge_message(JSCValue* message);

}  // namespace sorvi::shell::gtk
