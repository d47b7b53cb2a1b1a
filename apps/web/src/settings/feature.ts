// The account settings: profile, photo, status, privacy, phone number and PIN, signed-in
// devices, and deleting the account. Every answer that is a Me record replaces the client's `me`,
// so every screen (and the session's cached copy) follows at once.
import type { ApiClient } from "../api/client";
import type { Me, PhoneSettings, PhoneVerifyAnswer, PrivacySettings, QuietHours, SessionEntry } from "../api/types";
import type { ChatClient } from "../session/chatClient";
import type { Feature } from "../session/feature";
import { clearingTime, type Clearing } from "./status";

export const SETTINGS = "settings";

export const WRITE_SOMETHING = "Write a status or pick an emoji.";

export class SettingsFeature implements Feature {
  readonly name = SETTINGS;

  constructor(
    private readonly api: ApiClient,
    private readonly setMe: (me: Me) => void,
  ) {}

  private async me(answer: Promise<Me>): Promise<Me> {
    const me = await answer;
    this.setMe(me);
    return me;
  }

  /** Saves the profile; the username goes only when it changed. */
  updateProfile(current: Me, form: { name: string; handle: string; about: string }): Promise<Me> {
    const changes: { display_name: string; about: string; handle?: string } = { display_name: form.name.trim(), about: form.about.trim() };
    const handle = form.handle.trim().toLowerCase();
    if (handle !== (current.handle ?? "")) changes.handle = handle;
    return this.me(this.api.updateMe(changes));
  }

  setPhoto(base64: string): Promise<Me> {
    return this.me(this.api.setAvatar(base64));
  }

  removePhoto(): Promise<Me> {
    return this.me(this.api.removeAvatar());
  }

  /** Saves a status; its clearing time is worked out now, at saving. */
  setStatus(emoji: string, text: string, clears: Clearing, now = new Date()): Promise<Me> {
    if (!emoji.trim() && !text.trim()) return Promise.reject(new Error(WRITE_SOMETHING));
    const until = clearingTime(clears, now);
    return this.me(this.api.setStatus({ emoji: emoji.trim(), text: text.trim(), until: until ? until.toISOString() : null }));
  }

  clearStatus(): Promise<Me> {
    return this.me(this.api.clearStatus());
  }

  setQuietHours(hours: QuietHours): Promise<Me> {
    return this.me(this.api.setQuietHours(hours));
  }

  clearQuietHours(): Promise<Me> {
    return this.me(this.api.clearQuietHours());
  }

  privacy(): Promise<PrivacySettings> {
    return this.api.privacy();
  }

  updatePrivacy(changes: PrivacySettings): Promise<PrivacySettings> {
    return this.api.updatePrivacy(changes);
  }

  sessions(): Promise<SessionEntry[]> {
    return this.api.sessions();
  }

  endSession(id: string): Promise<void> {
    return this.api.endSession(id);
  }

  phoneSettings(): Promise<PhoneSettings> {
    return this.api.phoneSettings();
  }

  startPhone(e164: string) {
    return this.api.accountPhoneStart(e164);
  }

  verifyPhone(startToken: string, code: string): Promise<PhoneVerifyAnswer> {
    return this.api.accountPhoneVerify(startToken, code);
  }

  verifyPhonePin(pinToken: string, pin: string): Promise<PhoneVerifyAnswer> {
    return this.api.accountPhoneVerifyPin(pinToken, pin);
  }

  removePhone(): Promise<Me> {
    return this.me(this.api.removePhone());
  }

  setPin(pin: string, recoveryEmail: string): Promise<PhoneSettings> {
    return this.api.setPhonePin(pin, recoveryEmail);
  }

  removePin(): Promise<PhoneSettings> {
    return this.api.removePhonePin();
  }

  reauthenticate(password: string): Promise<void> {
    return this.api.reauthenticate(password);
  }

  deleteAccount(): Promise<void> {
    return this.api.deleteAccount();
  }
}

export function settingsOf(client: ChatClient | null | undefined): SettingsFeature | null {
  return client?.feature<SettingsFeature>(SETTINGS) ?? null;
}
