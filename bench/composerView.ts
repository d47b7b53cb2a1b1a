// The message body components for the benchmark, with a way to empty the shared parse cache.
import { Markup } from "../apps/web/src/composer/screens/MarkupView";
import { clearParseCache, ParseCache } from "../apps/web/src/composer/markup/parse";

export const MarkupView = { Markup, clearCache: clearParseCache, ParseCache };
