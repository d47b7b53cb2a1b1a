import type { FastifyInstance } from "fastify";
import type { Ctx } from "../context.ts";
import { ApiError, notFound } from "../http/errors.ts";
import { linkCard } from "../preview/card.ts";
import { PREVIEW_LIMITS, PreviewRefused, PreviewTimeout } from "../preview/fetch.ts";

const MAX_URL = 4096;

// The card for an address the client is about to send. Refused targets answer 422 and pages
// without a card 404, both of which the client remembers; a page that is slow or unreachable
// answers 504 or 502, which it does not.
export function registerLinkPreviewRoutes(app: FastifyInstance, ctx: Ctx): void {
  app.post("/api/link-preview", async (req) => {
    const url = (req.body as { url?: unknown } | undefined)?.url;
    if (typeof url !== "string" || !url.trim() || url.length > MAX_URL) throw new ApiError(422, "That address cannot have a preview.", "invalid_url");
    const policy = { allow: ctx.config.previewAllow, deadline: Date.now() + PREVIEW_LIMITS.timeoutMs };
    try {
      const card = await linkCard(url.trim(), policy);
      if (!card) throw notFound("No preview is available for this link.", "no_preview");
      return card;
    } catch (e) {
      if (e instanceof ApiError) throw e;
      if (e instanceof PreviewRefused) throw new ApiError(422, "That address cannot have a preview.", "refused_url");
      if (e instanceof PreviewTimeout) throw new ApiError(504, "The page took too long to answer.", "preview_timeout");
      throw new ApiError(502, "The page could not be reached.", "preview_unreachable");
    }
  });
}
