import { useLayoutEffect, useRef } from "react";
import { useTranslation } from "../i18n/react";
import { dismiss, toastStore, type Toast } from "../lib/toast";
import { useStore } from "../stores/createStore";
import { CloseIcon } from "./ui/icons";

function ToastCard({ toast }: { toast: Toast }) {
  const { t } = useTranslation();
  return (
    <div className={`toast toast-${toast.kind}`} data-toast-kind={toast.kind}>
      <div className="toast-body">
        <p className="toast-text" dir="auto">{toast.text}</p>
        {toast.detail && <p className="toast-detail" dir="auto">{toast.detail}</p>}
      </div>
      <button type="button" className="icon-button toast-close" aria-label={t("common.close")} onClick={() => dismiss(toast.id)}>
        <CloseIcon />
      </button>
    </div>
  );
}

// The toasts stand in the page's flow, under the content, so they never cover a field being typed
// in; a field that the new toast pushed out of view is scrolled back. Both live regions exist
// from the start, so a screen reader announces each toast once.
export function Toaster() {
  const toasts = useStore(toastStore, (s) => s.toasts);
  const count = useRef(toasts.length);
  useLayoutEffect(() => {
    const grew = toasts.length > count.current;
    count.current = toasts.length;
    if (!grew) return;
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && focused !== document.body && typeof focused.scrollIntoView === "function")
      focused.scrollIntoView({ block: "nearest" });
  }, [toasts.length]);
  return (
    <div className={`toaster${toasts.length > 0 ? " shown" : ""}`}>
      <div role="alert">
        {toasts.filter((x) => x.kind === "error").map((x) => <ToastCard key={x.id} toast={x} />)}
      </div>
      <div role="status">
        {toasts.filter((x) => x.kind !== "error").map((x) => <ToastCard key={x.id} toast={x} />)}
      </div>
    </div>
  );
}
