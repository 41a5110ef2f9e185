/*
 * Carries calls and events between page script and native code as text and JSC values. The
 * injected script numbers each call and keeps its promise in a map until a settle script with the
 * same number comes back; events are sent through a dispatch script to the listeners registered by
 * name. In the other direction, a posted message is checked field by field and turned into an id,
 * a command name and either bytes or JSON. Message contents are checked here again, whatever the
 * injected script would have sent.
 */
#include "shell/gtk/bridge.hpp"

#include <cmath>

#include <fmt/format.h>
#include <jsc/jsc.h>

namespace sorvi::shell::gtk {

namespace {

// Pages see only `__SORVI__`; `__SORVI_IPC__` is how the native side reaches into the page.
// Both are defined non-writable and non-configurable, so page code cannot swap them out.
constexpr std::string_view kUserScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__SORVI__")) return;
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.sorvi;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;

  function toBase64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var message = { id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) {
        message.bytes = toBase64(new Uint8Array(args));
      } else if (ArrayBuffer.isView(args)) {
        message.bytes = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      } else {
        message.args = args === undefined ? {} : args;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        channel.postMessage(message);
      } catch (e) {
        pending.delete(id);
        // A failure of the channel itself is a script Error, so callers can tell it from a
        // command's own error text.
        reject(e instanceof Error ? e : new Error(String(e)));
      }
    });
  }

  function listen(event, handler) {
    var name = String(event);
    var set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    var entry = function (e) { handler(e); };
    set.add(entry);
    return function () { set.delete(entry); };
  }

  function settle(id, ok, value) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(value);
  }

  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler({ event: event, payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  Object.defineProperty(window, "__SORVI__", {
    value: Object.freeze({ invoke: invoke, listen: listen }), enumerable: true });
  Object.defineProperty(window, "__SORVI_IPC__", {
    value: Object.freeze({ settle: settle, dispatch: dispatch }) });
})();
)JS";

// The padding sign is part of the set because padded text must pass the character check too.
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// JavaScript numbers hold integers exactly up to 2^53.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// Takes over the reference that a property getter returns and drops it at scope end, so the early
// error returns below need no cleanup. Hand it only owned references; a borrowed one would be
// released once too often.
struct JscRef {
    JSCValue* value;
    explicit JscRef(JSCValue* v) : value(v) {}
    ~JscRef() { if (value) g_object_unref(value); }
    JscRef(const JscRef&) = delete;
    JscRef& operator=(const JscRef&) = delete;
};

bool has_property(JSCValue* object, const char* name) { return jsc_value_object_has_property(object, name); }

}  // namespace

std::string_view bridge_user_script() { return kUserScript; }

// Replacement also keeps the dump from throwing on a string with broken UTF-8, which the default
// handler would do.
std::string js_literal(const Json& value) {
    return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// The number must be the one the page sent, since it is the key of its pending map. For id 7 and
// the text "ok" the result is window.__SORVI_IPC__.settle(7, true, "ok"); the page forgets the id
// on the first settle and ignores a repeat.
std::string settle_script(std::int64_t id, bool ok, const Json& value) {
    return fmt::format("window.__SORVI_IPC__.settle({}, {}, {});", id, ok ? "true" : "false", js_literal(value));
}

// The event name is quoted as a literal as well, so a quote or backslash in it cannot end the
// string early.
std::string dispatch_script(const std::string& event, const Json& payload) {
    return fmt::format("window.__SORVI_IPC__.dispatch({}, {});", js_literal(Json(event)), js_literal(payload));
}

// Checks run in the order id, command, body, and the first failure decides the error text. An
// error carries no id, even if the id itself was readable.
Result<BridgeMessage> read_bridge_message(JSCValue* message) {
    if (!message || !jsc_value_is_object(message)) return err("message is not an object");
    BridgeMessage out;

    JscRef id(jsc_value_object_get_property(message, "id"));
    if (!id.value || !jsc_value_is_number(id.value)) return err("message has no numeric id");
    const double raw_id = jsc_value_to_double(id.value);
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined. 1 and 42 pass; 0, 1.5, NaN and infinity are refused.
    if (!std::isfinite(raw_id) || raw_id < 1 || raw_id > kMaxSafeInteger || std::floor(raw_id) != raw_id)
        return err("message id is not a positive integer");
    out.id = static_cast<std::int64_t>(raw_id);

    JscRef cmd(jsc_value_object_get_property(message, "cmd"));
    if (!cmd.value || !jsc_value_is_string(cmd.value)) return err("message has no command name");
    gchar* name = jsc_value_to_string(cmd.value);
    out.command = name ? name : "";
    g_free(name);

    // Bytes take precedence: when this property exists, any args in the same message are ignored.
    if (has_property(message, "bytes")) {
        // Typed arrays arrive as plain objects, so the page sends binary bodies as base64.
        JscRef bytes(jsc_value_object_get_property(message, "bytes"));
        if (!bytes.value || !jsc_value_is_string(bytes.value)) return err("message bytes are not base64 text");
        gchar* encoded = jsc_value_to_string(bytes.value);
        const std::string_view text(encoded ? encoded : "");
        // GLib's decoder skips characters it does not know instead of failing, so the text is
        // checked beforehand. "TWFu" has four characters and decodes to three bytes; "TWF" is
        // refused for its length.
        const bool valid = text.size() % 4 == 0 && text.find_first_not_of(kBase64Alphabet) == std::string_view::npos;
        if (!valid) {
            g_free(encoded);
            return err("message bytes are not base64 text");
        }
        gsize length = 0;
        // Empty text is a valid empty body. Decoding is skipped, data stays null with length 0,
        // and the vector is built from an empty range, so the body still holds bytes rather than
        // JSON.
        guchar* data = text.empty() ? nullptr : g_base64_decode(encoded, &length);
        g_free(encoded);
        out.body = std::vector<std::uint8_t>(data, data + (data ? length : 0));
        g_free(data);
        return out;
    }

    JscRef args(jsc_value_object_get_property(message, "args"));
    // A call without arguments gets an empty object, so command code sees the same shape as for
    // {}. An explicit null is not undefined and goes on as JSON null.
    if (!args.value || jsc_value_is_undefined(args.value)) {
        out.body = Json::object();
        return out;
    }
    gchar* text = jsc_value_to_json(args.value, 0);
    // Values with no JSON form, such as a function, give no text here.
    if (!text) return err("message arguments are not JSON");
    // With exceptions off, a parse failure comes back as a discarded value, so the text is freed
    // on both outcomes.
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    g_free(text);
    if (parsed.is_discarded()) return err("message arguments are not JSON");
    out.body = std::move(parsed);
    return out;
}

}  // namespace sorvi::shell::gtk
