// The parts of the service worker of browser installs that are built from the client's sources:
// attachments played and downloaded in place, and push notifications with their clicks. The
// hand-written public/sw.js imports this bundle.
import "../../media/worker/mediaWorker";
import { installPushWorker } from "../../notifications/worker/pushWorker";
import { readMessageTone } from "../../store/caches";

installPushWorker(readMessageTone);
