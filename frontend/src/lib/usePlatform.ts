import { useEffect, useState } from "react";
import { shell } from "./shell";

// The shell's platform name ("linux", "macos", "windows"), asked once per page load.
let platformQuery: Promise<string> | null = null;
let knownPlatform: string | null = null;

export function platformName(): Promise<string> {
  if (!platformQuery) {
    platformQuery = shell
      .platform()
      .then((p) => (knownPlatform = p))
      .catch(() => (knownPlatform = "linux"));
  }
  return platformQuery;
}

export function usePlatform(): string | null {
  const [platform, setPlatform] = useState<string | null>(knownPlatform);
  useEffect(() => {
    let live = true;
    void platformName().then((p) => live && setPlatform(p));
    return () => {
      live = false;
    };
  }, []);
  return platform;
}

export function resetPlatformForTests() {
  platformQuery = null;
  knownPlatform = null;
}
