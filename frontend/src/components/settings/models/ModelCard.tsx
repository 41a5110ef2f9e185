import { useEffect, useState } from "react";
import type { ModelInfo } from "../../../bindings";
import { useTranslation } from "../../../i18n/react";
import { isClickableStatus, type ModelCardStatus } from "../../../lib/modelList";
import { formatModelSize, modelDescription, modelDisplayName } from "../../../lib/modelText";
import { speechLanguageLabel } from "../../../lib/speechLanguages";
import { Badge, Spinner } from "../../ui/controls";

function useWideWindow(minWidth: number): boolean {
  const query = () => typeof window !== "undefined" && window.innerWidth >= minWidth;
  const [wide, setWide] = useState(query);
  useEffect(() => {
    const onResize = () => setWide(query());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  });
  return wide;
}

export interface ModelCardProps {
  model: ModelInfo;
  variant?: "default" | "featured";
  status: ModelCardStatus;
  disabled?: boolean;
  onSelect?: (id: string) => void;
  onDownload?: (id: string) => void;
  onDelete?: (id: string) => void;
  onCancel?: (id: string) => void;
  percentage?: number;
  speed?: number;
  showRecommended?: boolean;
}

export function ModelCard({ model, variant = "default", status, disabled = false, onSelect, onDownload, onDelete, onCancel, percentage, speed, showRecommended = true }: ModelCardProps) {
  const { t } = useTranslation();
  const wide = useWideWindow(640);
  const clickable = isClickableStatus(status);
  const name = modelDisplayName(model);

  const activate = () => {
    if (!clickable || disabled) return;
    if (status === "downloadable" && onDownload) onDownload(model.id);
    else onSelect?.(model.id);
  };

  const languages = model.supported_languages;
  const classes = ["model-card-full", `status-${status}`, variant === "featured" ? "featured" : "", clickable ? "clickable" : "", clickable && disabled ? "disabled" : ""]
    .filter(Boolean)
    .join(" ");

  return (
    <div
      className={classes}
      data-model-id={model.id}
      data-status={status}
      role={clickable ? "button" : undefined}
      tabIndex={clickable && !disabled ? 0 : undefined}
      aria-disabled={clickable ? disabled : undefined}
      onClick={activate}
      onKeyDown={(e) => {
        if (e.key === "Enter" && e.target === e.currentTarget) activate();
      }}
    >
      <div className="model-card-top">
        <div className="model-card-text">
          <div className="model-card-title">
            <span className="model-name">{name}</span>
            {showRecommended && model.is_recommended && <Badge>{t("onboarding.recommended")}</Badge>}
            {status === "active" && <Badge variant="success">✓ {t("modelSelector.active")}</Badge>}
            {model.is_custom && <Badge variant="secondary">{t("modelSelector.custom")}</Badge>}
            {status === "switching" && (
              <Badge variant="secondary">
                <Spinner small /> {t("modelSelector.switching")}
              </Badge>
            )}
          </div>
          <p className="model-description">{modelDescription(model)}</p>
        </div>
        {wide && (model.accuracy_score > 0 || model.speed_score > 0) && (
          <div className="model-scores">
            <div className="score">
              <span>{t("onboarding.modelCard.accuracy")}</span>
              <div className="score-bar">
                <div style={{ width: `${model.accuracy_score * 100}%` }} />
              </div>
            </div>
            <div className="score">
              <span>{t("onboarding.modelCard.speed")}</span>
              <div className="score-bar">
                <div style={{ width: `${model.speed_score * 100}%` }} />
              </div>
            </div>
          </div>
        )}
      </div>
      <hr className="model-card-divider" />
      <div className="model-card-bottom">
        {languages.length === 1 && (
          <span className="capability" title={t("modelSelector.capabilities.singleLanguage")}>
            {t("modelSelector.capabilities.languageOnly", { language: speechLanguageLabel(languages[0]) ?? languages[0] })}
          </span>
        )}
        {languages.length > 1 && (
          <span className="capability" title={t("modelSelector.capabilities.languageSelection")}>
            {t("modelSelector.capabilities.multiLanguage")}
          </span>
        )}
        {model.supports_translation && (
          <span className="capability" title={t("modelSelector.capabilities.translation")}>
            {t("modelSelector.capabilities.translate")}
          </span>
        )}
        {status === "downloadable" && <span className="model-size">{formatModelSize(model.size_mb)}</span>}
        {(status === "available" || status === "active") && onDelete && (
          <button
            type="button"
            className="btn btn-danger-ghost btn-sm model-delete"
            title={t("modelSelector.deleteModel", { modelName: name })}
            onClick={(e) => {
              e.stopPropagation();
              onDelete(model.id);
            }}
          >
            🗑 {t("common.delete")}
          </button>
        )}
      </div>
      {status === "downloading" && percentage !== undefined && (
        <div className="model-progress">
          <progress max={100} value={percentage} />
          <span>{t("modelSelector.downloading", { percentage: Math.round(percentage) })}</span>
          {speed !== undefined && speed > 0 && <span>{t("modelSelector.downloadSpeed", { speed: speed.toFixed(1) })}</span>}
          {onCancel && (
            <button
              type="button"
              className="btn btn-secondary btn-sm"
              aria-label={t("modelSelector.cancelDownload")}
              onClick={(e) => {
                e.stopPropagation();
                onCancel(model.id);
              }}
            >
              {t("modelSelector.cancel")}
            </button>
          )}
        </div>
      )}
      {status === "extracting" && (
        <div className="model-progress extracting">
          <div className="progress-full pulsing" />
          <span>{t("modelSelector.extractingGeneric")}</span>
        </div>
      )}
    </div>
  );
}
