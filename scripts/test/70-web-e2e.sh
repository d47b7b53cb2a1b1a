#!/usr/bin/env bash
# The web client in Debian's Chromium against the reference service, which serves the build in
# apps/web/dist: sign-up, mailed verification, sign-in by email and by phone with a PIN, staying
# signed in across a reload, sign-out; share intake through the service worker; messaging between
# two people; long chats (the frame stays in the window, read markers follow what is on screen,
# older pages load without moving the view); photos with their location removed, albums, refused files;
# voice messages recorded by holding the button, a smaller copy of a photo, document facts, the chat's
# media and files and saving through the save-file picker;
# finding people by email, blocking and unblocking; profile photos that arrive without metadata; hidden
# last seen that never reaches the other side; the key backup (history on a new device by the account
# copy, the PIN and a support code, device approval, safety numbers); spaces with a member and a
# guest, the user's order of spaces and channel links; a scheduled message held across a restart of the
# service, pins that end, stars and reminders; pushes shown by the service worker; message sounds; the first start of a
# development service, whose printed sample sign-ins lead to the sample conversation.
set -euo pipefail
cd "$TOVEL_ROOT/tests/e2e"
# The browser tests are type-checked first, as the web client is, since vitest only strips types.
npx tsc --noEmit -p .
npx vitest run web/ --exclude web/calls.test.ts
