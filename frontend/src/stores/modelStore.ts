import { commands, listen, type DownloadProgress, type ModelInfo, type UnlistenFn } from "../bindings";
import { modelDisplayName } from "../lib/modelText";
import { failureText, reportError } from "../lib/reportError";
import { createStore } from "./createStore";

export interface DownloadStats {
  startTime: number;
  lastUpdate: number;
  totalDownloaded: number;
  speed: number; // MB/s
}

export interface ModelState {
  models: ModelInfo[];
  currentModel: string;
  downloadingModels: Record<string, true>;
  extractingModels: Record<string, true>;
  downloadProgress: Record<string, DownloadProgress>;
  downloadStats: Record<string, DownloadStats>;
  // Why the last download or unpacking of a model failed, shown on its card until the next try.
  failures: Record<string, string>;
  loading: boolean;
  initialized: boolean;
}

const initialState = (): ModelState => ({
  models: [],
  currentModel: "",
  downloadingModels: {},
  extractingModels: {},
  downloadProgress: {},
  downloadStats: {},
  failures: {},
  loading: true,
  initialized: false,
});

export const modelStore = createStore<ModelState>(initialState());

const MB = 1048576;
const SPEED_INTERVAL_S = 0.5;

function without<T>(map: Record<string, T>, id: string): Record<string, T> {
  if (!(id in map)) return map;
  const next = { ...map };
  delete next[id];
  return next;
}

function forgetDownload(id: string) {
  modelStore.set((s) => ({
    downloadingModels: without(s.downloadingModels, id),
    downloadProgress: without(s.downloadProgress, id),
    downloadStats: without(s.downloadStats, id),
  }));
}

function nameOf(id: string): string {
  const model = modelStore.get().models.find((m) => m.id === id);
  return model ? modelDisplayName(model) : id;
}

// A failed command of a model: the toast, the log line, and for a download the card's reason.
function modelFailure(sentenceKey: string, id: string, failure: unknown, onCard = false) {
  const reason = reportError(sentenceKey, failure, { modelName: nameOf(id) });
  if (onCard) modelStore.set((s) => ({ failures: { ...s.failures, [id]: reason } }));
}

async function loadModels() {
  try {
    const r = await commands.getAvailableModels();
    if (r.status === "ok") {
      modelStore.set((s) => {
        const downloading: Record<string, true> = {};
        for (const id of Object.keys(s.downloadingModels)) {
          const reported = r.data.some((m) => m.id === id && m.is_downloading);
          if (reported || id in s.downloadProgress) downloading[id] = true;
        }
        for (const m of r.data) if (m.is_downloading) downloading[m.id] = true;
        return { models: r.data, downloadingModels: downloading };
      });
    } else {
      console.error("Failed to load models:", r.error);
    }
  } catch (e) {
    console.error("Failed to load models:", e);
  } finally {
    modelStore.set({ loading: false });
  }
}

async function loadCurrentModel() {
  try {
    const r = await commands.getCurrentModel();
    if (r.status === "ok") modelStore.set({ currentModel: r.data });
    else console.error("Failed to load current model:", r.error);
  } catch (e) {
    console.error("Failed to load current model:", e);
  }
}

async function selectModel(id: string): Promise<boolean> {
  try {
    const r = await commands.setActiveModel(id);
    if (r.status === "ok") {
      modelStore.set({ currentModel: id });
      return true;
    }
    modelFailure("errors.modelSelect", id, r.error);
  } catch (e) {
    modelFailure("errors.modelSelect", id, e);
  }
  return false;
}

async function downloadModel(id: string): Promise<boolean> {
  modelStore.set((s) => ({
    downloadingModels: { ...s.downloadingModels, [id]: true },
    downloadProgress: { ...s.downloadProgress, [id]: { model_id: id, downloaded: 0, total: 0, percentage: 0 } },
    failures: without(s.failures, id),
  }));
  let failure: unknown;
  try {
    const r = await commands.downloadModel(id);
    if (r.status === "ok") return true;
    failure = r.error;
  } catch (e) {
    failure = e;
  }
  forgetDownload(id);
  // An archive that would not unpack has been reported by its event already.
  if (modelStore.get().failures[id] !== failureText(failure)) modelFailure("errors.modelDownload", id, failure, true);
  return false;
}

async function cancelDownload(id: string): Promise<boolean> {
  try {
    const r = await commands.cancelDownload(id);
    if (r.status !== "ok") {
      modelFailure("errors.modelCancel", id, r.error);
      return false;
    }
    forgetDownload(id);
    await loadModels();
    return true;
  } catch (e) {
    modelFailure("errors.modelCancel", id, e);
    return false;
  }
}

async function deleteModel(id: string): Promise<boolean> {
  try {
    const r = await commands.deleteModel(id);
    if (r.status !== "ok") {
      modelFailure("errors.modelDelete", id, r.error);
      return false;
    }
    await Promise.all([loadModels(), loadCurrentModel()]);
    return true;
  } catch (e) {
    modelFailure("errors.modelDelete", id, e);
    return false;
  }
}

export function applyProgress(p: DownloadProgress, now: number) {
  modelStore.set((s) => {
    const id = p.model_id;
    const stats = s.downloadStats[id];
    let next: DownloadStats = stats;
    if (!stats) {
      next = { startTime: now, lastUpdate: now, totalDownloaded: p.downloaded, speed: 0 };
    } else {
      const elapsed = (now - stats.lastUpdate) / 1000;
      if (elapsed > SPEED_INTERVAL_S) {
        const instant = Math.max(0, (p.downloaded - stats.totalDownloaded) / MB / elapsed);
        const speed = stats.speed > 0 ? stats.speed * 0.8 + instant * 0.2 : instant;
        next = { startTime: stats.startTime, lastUpdate: now, totalDownloaded: p.downloaded, speed: Math.max(0, speed) };
      }
    }
    return {
      downloadProgress: { ...s.downloadProgress, [id]: p },
      downloadStats: next === stats ? s.downloadStats : { ...s.downloadStats, [id]: next },
    };
  });
}

const subscriptions: Promise<UnlistenFn>[] = [];

async function initialize() {
  if (modelStore.get().initialized) return;
  modelStore.set({ initialized: true });
  await Promise.all([loadModels(), loadCurrentModel()]);
  const reloadAll = () => void Promise.all([loadModels(), loadCurrentModel()]);
  subscriptions.push(
    listen("model-download-progress", (e) => applyProgress(e.payload, Date.now())),
    listen("model-download-complete", (e) => {
      forgetDownload(e.payload);
      void loadModels();
    }),
    listen("model-extraction-started", (e) =>
      modelStore.set((s) => ({ extractingModels: { ...s.extractingModels, [e.payload]: true } })),
    ),
    listen("model-extraction-completed", (e) => {
      modelStore.set((s) => ({ extractingModels: without(s.extractingModels, e.payload) }));
      void loadModels();
    }),
    listen("model-extraction-failed", (e) => {
      const id = e.payload.model_id;
      modelStore.set((s) => ({ extractingModels: without(s.extractingModels, id) }));
      modelFailure("errors.modelExtract", id, e.payload.error, true);
      void loadModels();
    }),
    listen("model-download-cancelled", (e) => forgetDownload(e.payload)),
    listen("model-deleted", reloadAll),
    listen("model-state-changed", reloadAll),
  );
}

export const modelActions = { initialize, loadModels, loadCurrentModel, selectModel, downloadModel, cancelDownload, deleteModel };

export async function resetModelStoreForTests() {
  for (const s of subscriptions.splice(0)) (await s)();
  modelStore.set(initialState());
}
