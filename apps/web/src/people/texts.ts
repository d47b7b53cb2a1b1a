// The people screens' own texts.
export const REPORT_REASONS = [
  ["spam", "Spam or scams"],
  ["harassment", "Harassment or bullying"],
  ["threat", "Threats of violence"],
  ["impersonation", "Pretending to be someone else"],
  ["illegal", "Something illegal"],
  ["other", "Something else"],
] as const;

export const NO_CONTACTS = "You have no contacts yet. Add someone by their phone number, or open Tovel on your phone to bring in your contacts.";
export const NO_MATCH = "No contacts match.";
export const BAD_NUMBER = "Check the number. It does not look like a phone number for the country you picked.";
export const BAD_EMAIL = "Check the address. It does not look like an email address.";
export const NO_ONE_BY_EMAIL = "No one on Tovel uses that email address. Check it and try again.";
export const BLOCK_EXPLAINED = "They cannot message or call you. They are not told.";
export const REPORT_THANKS = "Thank you. We will look at your report.";
export const REPORT_INTRO = "We review every report. Messages are end-to-end encrypted, so we see only the messages you choose to include.";
export const DELIVERY_WORDS: Record<string, string> = { sent: "Sent", delivered: "Delivered", failed: "Text not delivered" };
