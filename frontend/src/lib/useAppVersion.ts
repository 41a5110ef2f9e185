import { useEffect, useState } from "react";
import { shell } from "./shell";

// Shown when the shell cannot tell the version.
export const FALLBACK_VERSION = "0.1.2";

// The program's version, "" until the shell answers.
export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    shell
      .version()
      .then(setVersion)
      .catch((e) => {
        console.error("Failed to get app version:", e);
        setVersion(FALLBACK_VERSION);
      });
  }, []);
  return version;
}
