// The backup feature and its state for screens, read through the feature's snapshot.
import { useSyncExternalStore } from "react";
import { useSession } from "../../app/context";
import { backupOf, type BackupFeature, type BackupState } from "../feature";
import type { DeviceWord } from "../texts";

const NONE = () => () => undefined;

export function useBackup(): { feature: BackupFeature | null; state: BackupState | null; word: DeviceWord } {
  const [session, sessionObject] = useSession();
  const feature = backupOf(session.client);
  const state = useSyncExternalStore(feature ? feature.subscribe : NONE, feature ? feature.getSnapshot : () => null);
  return { feature, state, word: sessionObject.platform?.kind === "desktop" ? "device" : "browser" };
}

/** The error text to show: a dedicated error's own sentence, else the fallback. */
export function errorText(error: unknown, fallback: string): string {
  const name = (error as { name?: unknown } | null)?.name;
  if ((name === "BackupError" || name === "ApiError") && error instanceof Error && error.message) return error.message;
  return fallback;
}
