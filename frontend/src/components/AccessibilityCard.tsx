import { useEffect, useState } from "react";
import { useTranslation } from "../i18n/react";
import { shell } from "../lib/shell";
import { Button } from "./ui/controls";

// Only macOS asks for an accessibility grant before text can be typed.
export function AccessibilityCard() {
  const { t } = useTranslation();
  const [state, setState] = useState<"hidden" | "request" | "verify">("hidden");
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        if ((await shell.osType()) !== "macos") return;
        const granted = await shell.checkAccessibilityPermission();
        if (live && !granted) setState("request");
      } catch (e) {
        console.error("Failed to check accessibility permission:", e);
      }
    })();
    return () => {
      live = false;
    };
  }, []);
  if (state === "hidden") return null;
  const onClick = async () => {
    if (state === "request") {
      try {
        await shell.requestAccessibilityPermission();
      } catch (e) {
        console.error("Error requesting permissions:", e);
      }
      setState("verify");
    } else {
      try {
        if (await shell.checkAccessibilityPermission()) setState("hidden");
      } catch (e) {
        console.error("Error checking permissions:", e);
      }
    }
  };
  return (
    <div className="accessibility-card" data-testid="accessibility-card">
      <p>{t("accessibility.permissionsDescription")}</p>
      <Button onClick={() => void onClick()}>{t("accessibility.openSettings")}</Button>
    </div>
  );
}
