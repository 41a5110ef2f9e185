import { fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { resetTranslationForTests } from "../../../i18n";
import { resetPlatformForTests } from "../../../lib/usePlatform";
import { toastStore } from "../../../lib/toast";
import { flush, installFakeBridge, reject, type FakeBridge } from "../../../test/fakeBridge";
import { settings } from "../../../test/fixtures";
import { resetSettingsStoreForTests } from "../../../stores/settingsStore";
import { modelOptions } from "./modelOptions";
import { PostProcessingPage } from "./PostProcessingPage";

let bridge: FakeBridge;

const providers = [
  { id: "openai", label: "OpenAI", base_url: "https://api.openai.com/v1", allow_base_url_edit: false },
  { id: "groq", label: "Groq", base_url: "https://api.groq.com/openai/v1", allow_base_url_edit: false },
  { id: "custom", label: "Custom", base_url: "http://localhost:11434/v1", allow_base_url_edit: true },
  { id: "apple_intelligence", label: "Apple Intelligence", base_url: "", allow_base_url_edit: false },
];

function install(extra = {}) {
  // The core's side: the chosen provider is what the next read answers.
  const stored = settings({
      post_process_enabled: true,
      post_process_providers: providers,
      post_process_provider_id: "openai",
      post_process_api_keys: { openai: "", groq: "gsk-stored", custom: "" },
      post_process_models: { openai: "gpt-4o-mini" },
      post_process_prompts: [{ id: "p1", name: "Tidy", prompt: "Tidy ${output}" }],
      post_process_selected_prompt_id: "p1",
      ...extra,
    });
  bridge = installFakeBridge({
    get_app_settings: () => ({ ...stored }),
    get_default_settings: settings(),
    check_custom_sounds: { start: false, stop: false },
    "shell:platform": "linux",
    set_post_process_provider: (a: Record<string, unknown>) => {
      stored.post_process_provider_id = a.providerId as string;
      return null;
    },
    fetch_post_process_models: ["llama-3", "mixtral"],
    change_post_process_api_key_setting: null,
    change_post_process_base_url_setting: null,
    change_post_process_model_setting: null,
    check_apple_intelligence_available: false,
  });
}

beforeEach(() => {
  toastStore.set({ toasts: [] });
  resetTranslationForTests();
  resetSettingsStoreForTests();
  resetPlatformForTests();
  install();
});

async function mount() {
  render(<PostProcessingPage />);
  await flush();
}

const chooseProvider = async (from: string, to: string) => {
  fireEvent.click(screen.getByText(from).closest("button")!);
  fireEvent.click(screen.getByText(to));
  await flush();
};

describe("post-processing page", () => {
  it("shows the on-device notice without key or model rows, and another provider removes it", async () => {
    await mount();
    await chooseProvider("OpenAI", "Apple Intelligence");
    expect(screen.getByRole("alert").textContent).toContain("Apple Intelligence is not available on this device");
    expect(screen.queryByText("API Key")).toBeNull();
    expect(screen.queryByText("Model")).toBeNull();
    await chooseProvider("Apple Intelligence", "OpenAI");
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a stored on-device choice shows the notice on the first view, and choosing it again keeps it", async () => {
    install({ post_process_provider_id: "apple_intelligence" });
    await mount();
    expect(bridge.count("check_apple_intelligence_available")).toBe(1);
    expect(screen.getByRole("alert").textContent).toContain("Apple Intelligence is not available on this device");
    fireEvent.click(screen.getByText("Apple Intelligence").closest("button")!);
    fireEvent.click(screen.getByRole("option", { name: "Apple Intelligence" }));
    await flush();
    expect(screen.getByRole("alert").textContent).toContain("Apple Intelligence is not available on this device");
  });

  it.each([
    ["a new prompt", "add_post_process_prompt", "The prompt could not be saved"],
    ["a deleted prompt", "delete_post_process_prompt", "The prompt could not be deleted"],
  ])("%s the core refused is reported with its reason", async (_what, command, sentence) => {
    install({ post_process_prompts: [{ id: "p1", name: "Tidy", prompt: "Tidy ${output}" }, { id: "p2", name: "Short", prompt: "Short ${output}" }] });
    bridge.on(command, reject("Failed to save settings: No space left on device"));
    await mount();
    if (command === "add_post_process_prompt") {
      fireEvent.click(screen.getByText("Create New Prompt"));
      fireEvent.change(screen.getByPlaceholderText(/Enter prompt name/i), { target: { value: "Mine" } });
      fireEvent.change(screen.getByPlaceholderText(/Write the instructions/i), { target: { value: "Do ${output}" } });
      fireEvent.click(screen.getByText("Create Prompt"));
    } else {
      fireEvent.click(screen.getByText("Delete Prompt"));
    }
    await flush();
    expect(toastStore.get().toasts.map((t) => [t.text, t.detail])).toEqual([[sentence, "Failed to save settings: No space left on device"]]);
  });

  it("fetches a provider's models at once only when it has a key", async () => {
    await mount();
    await chooseProvider("OpenAI", "Groq");
    expect(bridge.argsOf("fetch_post_process_models")).toEqual([{ providerId: "groq" }]);
    await chooseProvider("Groq", "OpenAI");
    expect(bridge.count("fetch_post_process_models")).toBe(1);
  });

  it("writes the key trimmed on blur only, masked while typed", async () => {
    await mount();
    const field = screen.getByPlaceholderText("sk-...") as HTMLInputElement;
    expect(field.type).toBe("password");
    fireEvent.change(field, { target: { value: "  sk-new  " } });
    expect(bridge.count("change_post_process_api_key_setting")).toBe(0);
    fireEvent.blur(field);
    await flush();
    expect(bridge.argsOf("change_post_process_api_key_setting")).toEqual([{ providerId: "openai", apiKey: "sk-new" }]);
  });

  it("sends a custom base URL only when it changed and is not blank", async () => {
    install({ post_process_provider_id: "custom" });
    await mount();
    const field = screen.getByDisplayValue("http://localhost:11434/v1");
    for (const same of ["   ", " http://localhost:11434/v1 "]) {
      fireEvent.change(field, { target: { value: same } });
      fireEvent.blur(field);
      await flush();
    }
    expect(bridge.count("change_post_process_base_url_setting")).toBe(0);
    fireEvent.change(field, { target: { value: " http://127.0.0.1:8080/v1 " } });
    fireEvent.blur(field);
    await flush();
    expect(bridge.argsOf("change_post_process_base_url_setting")).toEqual([{ providerId: "custom", baseUrl: "http://127.0.0.1:8080/v1" }]);
    // A new address also empties the model.
    expect(bridge.argsOf("change_post_process_model_setting")).toEqual([{ providerId: "custom", model: "" }]);
  });

  it("stores a model the provider did not list through Use", async () => {
    await mount();
    const combo = screen.getByRole("combobox");
    fireEvent.focus(combo);
    fireEvent.change(combo, { target: { value: " my-model " } });
    fireEvent.click(screen.getByText("“my-model”"));
    await flush();
    expect(bridge.argsOf("change_post_process_model_setting")).toEqual([{ providerId: "openai", model: "my-model" }]);
  });

  it("shows the prompt tip's code as an element, never as parsed markup", async () => {
    await mount();
    const code = document.querySelector(".prompt-tip code");
    expect(code?.textContent).toBe("${output}");
    // A single prompt cannot be deleted; its own name plus blanks is no change.
    expect((screen.getByText("Delete Prompt").closest("button") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByDisplayValue("Tidy"), { target: { value: "Tidy  " } });
    expect((screen.getByText("Update Prompt").closest("button") as HTMLButtonElement).disabled).toBe(true);
  });

  it("lists fetched models, then the current one, trimmed and without repeats", () => {
    expect(modelOptions([" a ", "b", "", "a"], "b")).toEqual(["a", "b"]);
    expect(modelOptions([], " c ")).toEqual(["c"]);
  });
});
