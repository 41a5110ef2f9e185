import type { ModelInfo } from "../bindings";
import { translate } from "../i18n";

export function modelDisplayName(model: Pick<ModelInfo, "id" | "name">): string {
  return translate(`onboarding.models.${model.id}.name`, undefined, "") || model.name;
}

export function modelDescription(model: Pick<ModelInfo, "id" | "description" | "is_custom">): string {
  if (model.is_custom) return translate("onboarding.customModelDescription");
  return translate(`onboarding.models.${model.id}.description`, undefined, "") || model.description;
}

export function formatModelSize(sizeMb: number, locale?: string): string {
  if (!Number.isFinite(sizeMb) || sizeMb <= 0) return "Unknown size";
  const fmt = (v: number, digits: number) =>
    new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
  if (sizeMb >= 1024) {
    const gb = sizeMb / 1024;
    return `${fmt(gb, gb >= 10 ? 0 : 1)} GB`;
  }
  return `${fmt(sizeMb, sizeMb >= 100 ? 0 : 1)} MB`;
}
