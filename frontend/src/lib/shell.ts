// What the pages ask of the app shell itself (not of the core). The calls travel over the same
// bridge as the commands, under names the shell reserves for itself.
import { bridge } from "./bridge";

function shellCall<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(`shell:${name}`, args) as Promise<T>;
}

export interface Update {
  version: string;
  date?: string | null;
  body?: string | null;
}

export type UpdateProgress =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const shell = {
  platform: () => shellCall<string>("platform"),
  osType: () => shellCall<string>("os_type"),
  locale: () => shellCall<string | null>("locale"),
  version: () => shellCall<string>("version"),
  checkUpdate: () => shellCall<Update | null>("update_check"),
  // Installing is refused by the shell; the caller takes its failure path.
  downloadAndInstallUpdate: async (_onProgress: (p: UpdateProgress) => void) => {
    await shellCall<null>("update_install");
  },
  relaunch: () => shellCall<null>("relaunch"),
  // The macOS permission queries; never reached on other platforms.
  checkAccessibilityPermission: () => shellCall<boolean>("check_accessibility_permission"),
  requestAccessibilityPermission: () => shellCall<null>("request_accessibility_permission"),
  checkMicrophonePermission: () => shellCall<boolean>("check_microphone_permission"),
  requestMicrophonePermission: () => shellCall<null>("request_microphone_permission"),
};
