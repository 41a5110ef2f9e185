// The generated binding module against a fake page bridge: run by check_bindings_ts.sh with
// BINDINGS_JS naming the module compiled to JavaScript.
import { test } from "node:test";
import assert from "node:assert/strict";

const { commands, events, listen } = await import(process.env.BINDINGS_JS);

// Answers each call with what `reply` gives for it and records the calls.
function fakeBridge(reply) {
  const calls = [];
  const listeners = new Map();
  globalThis.__SORVI__ = {
    invoke(cmd, args) {
      calls.push({ cmd, args });
      return reply(cmd, args);
    },
    listen(event, handler) {
      listeners.set(event, handler);
      return () => listeners.delete(event);
    },
  };
  return { calls, listeners };
}

test("value-or-error commands wrap the reply in the envelope", async (t) => {
  const cases = [
    { name: "success value", reply: () => Promise.resolve("/data"), call: () => commands.getAppDirPath(),
      want: { status: "ok", data: "/data" } },
    { name: "error text", reply: () => Promise.reject("Failed to get app data directory: unknown path"),
      call: () => commands.getAppDirPath(),
      want: { status: "error", error: "Failed to get app data directory: unknown path" } },
    { name: "nothing-or-error success", reply: () => Promise.resolve(null), call: () => commands.downloadModel("tiny"),
      want: { status: "ok", data: null } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      fakeBridge(c.reply);
      assert.deepEqual(await c.call(), c.want);
    });
  }
});

test("a script Error from the channel is thrown, not wrapped", async () => {
  fakeBridge(() => Promise.reject(new Error("channel closed")));
  await assert.rejects(commands.getAppDirPath(), { message: "channel closed" });
});

test("plain and none commands give the value itself or nothing", async () => {
  fakeBridge((cmd) => Promise.resolve(cmd === "get_available_typing_tools" ? ["auto"] : null));
  assert.deepEqual(await commands.getAvailableTypingTools(), ["auto"]);
  assert.equal(await commands.cancelOperation(), undefined);
});

test("a rejected plain command rejects", async () => {
  fakeBridge(() => Promise.reject("Command is_recording not found"));
  await assert.rejects(commands.isRecording(), (e) => e === "Command is_recording not found");
});

test("arguments travel positionally under their camelCase keys", async () => {
  const { calls } = fakeBridge(() => Promise.resolve(null));
  await commands.changePostProcessBaseUrlSetting("custom", "http://localhost:11434/v1");
  await commands.changeExternalScriptPathSetting(null);
  await commands.getAppSettings();
  assert.deepEqual(calls, [
    { cmd: "change_post_process_base_url_setting", args: { providerId: "custom", baseUrl: "http://localhost:11434/v1" } },
    { cmd: "change_external_script_path_setting", args: { path: null } },
    { cmd: "get_app_settings", args: {} },
  ]);
});

test("listen subscribes by name and hands over the event", async () => {
  const { listeners } = fakeBridge(() => Promise.resolve(null));
  const seen = [];
  const unlisten = await listen("history-updated", (e) => seen.push(e));
  listeners.get("history-updated")({ event: "history-updated", payload: null });
  assert.deepEqual(seen, [{ event: "history-updated", payload: null }]);
  unlisten();
  assert.equal(listeners.has("history-updated"), false);
  assert.equal(events.length, 19);
});
