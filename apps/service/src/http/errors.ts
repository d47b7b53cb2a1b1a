// The one error type every route throws. The error handler turns it into the body the client reads:
// `detail` a sentence for the user, `error` a machine-readable code, `retry_at` for rate limits.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
    readonly code: string,
    readonly retryAt: string | null = null,
  ) {
    super(detail);
  }
}

export const badRequest = (detail: string, code = "bad_request") => new ApiError(400, detail, code);
export const unauthorized = (detail = "Your session has ended. Sign in again.", code = "unauthorized") =>
  new ApiError(401, detail, code);
export const forbidden = (detail: string, code = "forbidden") => new ApiError(403, detail, code);
export const notFound = (detail: string, code = "not_found") => new ApiError(404, detail, code);
export const conflict = (detail: string, code = "conflict") => new ApiError(409, detail, code);
export const tooMany = (detail: string, retryAt: Date, code = "rate_limited") =>
  new ApiError(429, detail, code, retryAt.toISOString());
