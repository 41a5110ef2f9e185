// How the Models page sorts the catalogue: a status per card, the language filter and the two
// lists (on the machine, then to download).
export type ModelCardStatus = "downloadable" | "available" | "active" | "switching" | "downloading" | "extracting";

export interface ListedModel {
  id: string;
  is_downloaded: boolean;
  is_custom: boolean;
  supported_languages: string[];
}

export interface ModelListState {
  currentModel: string;
  downloadingModels: Record<string, unknown> | Set<string> | string[];
  extractingModels: Record<string, unknown> | Set<string> | string[];
  switchingId: string | null;
}

function has(collection: ModelListState["downloadingModels"], id: string): boolean {
  if (collection instanceof Set) return collection.has(id);
  if (Array.isArray(collection)) return collection.includes(id);
  return Boolean(collection && Object.prototype.hasOwnProperty.call(collection, id) && collection[id]);
}

export function modelStatus(model: ListedModel, state: ModelListState): ModelCardStatus {
  if (has(state.extractingModels, model.id)) return "extracting";
  if (has(state.downloadingModels, model.id)) return "downloading";
  if (state.switchingId === model.id) return "switching";
  if (model.id === state.currentModel) return "active";
  if (model.is_downloaded) return "available";
  return "downloadable";
}

export const isClickableStatus = (status: ModelCardStatus) =>
  status === "downloadable" || status === "available" || status === "active";

// The models that pass the filter, split into those on the machine (current first, then built-in
// before custom, otherwise in catalogue order) and the others in catalogue order.
export function splitModels<M extends ListedModel>(models: M[], filter: string, state: ModelListState) {
  const passing = models.filter((m) => filter === "all" || m.supported_languages.includes(filter));
  const mine = passing.filter(
    (m) => m.is_custom || m.is_downloaded || has(state.downloadingModels, m.id) || has(state.extractingModels, m.id),
  );
  const others = passing.filter((m) => !mine.includes(m));
  const rank = (m: M) => (m.id === state.currentModel ? 0 : m.is_custom ? 2 : 1);
  // Array.prototype.sort is stable: equal ranks keep the catalogue's order.
  mine.sort((a, b) => rank(a) - rank(b));
  return { passing, mine, others };
}
