export { startService, type RunningService } from "./service.ts";
export type { ServiceOptions } from "./config.ts";
