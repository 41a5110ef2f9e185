// What the pages ask of the app shell itself (not of the core). The calls travel over the same
// bridge as the commands, under names the shell reserves for itself.
import { bridge } from "./bridge";

function shellCall<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(`shell:${name}`, args) as Promise<T>;
}

export interface Update {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
}

export const shell = {
  platform: () => shellCall<string>("platform"),
  osType: () => shellCall<string>("os_type"),
  locale: () => shellCall<string | null>("locale"),
  version: () => shellCall<string>("version"),
  // A newer release, null when there is none; a rejection says why the check could not run.
  checkUpdate: () => shellCall<Update | null>("update_check"),
  // Nothing is installed by the program: the shell checks again and opens the newer release's
  // address in the browser, where the user downloads it. The release opened, null when none is newer.
  openUpdate: () => shellCall<Update | null>("update_open"),
  // The macOS permission queries; never reached on other platforms.
  checkAccessibilityPermission: () => shellCall<boolean>("check_accessibility_permission"),
  requestAccessibilityPermission: () => shellCall<null>("request_accessibility_permission"),
  checkMicrophonePermission: () => shellCall<boolean>("check_microphone_permission"),
  requestMicrophonePermission: () => shellCall<null>("request_microphone_permission"),
};
