// Errors whose text the screens show unchanged: one sentence each.

/** A failure of a backup or approval operation, told in the words the screens show. */
export class BackupError extends Error {
  override name = "BackupError";
}

export const TEXT = {
  invalidPin: "Use 6 or more digits, or a passphrase of 10 or more characters.",
  noKeyYet: "This device does not have your backup key yet.",
  couldNotSetPin: "Tovel could not set your PIN. Try again.",
  notConfirmed: "Tovel could not confirm this device holds your backup key. Try again.",
  onlyHolderChangesPin:
    "Only a device that holds your backup key can change your backup PIN. Restore your messages here with your current PIN first, or use another of your devices.",
  pinForProtection: "Enter your backup PIN to turn on advanced protection.",
  onlyHolderTurnsOff:
    "Only a device that holds your backup key can turn off advanced protection. Use one of your other devices, or restore your messages here with your backup PIN first.",
  unreachable: "Tovel could not reach the server. Try again.",
  operatorKeyChanged: "The server's recovery key changed.",
  operatorKeyUntrusted: "The server's recovery key is not the one this app trusts.",
  cannotApprove: "This device cannot approve other devices yet.",
  deviceGone: "That device is no longer signed in.",
  notSignedIn: "This device is not signed in.",
  approveInstead: "Approve this device on one of your other devices instead.",
} as const;
