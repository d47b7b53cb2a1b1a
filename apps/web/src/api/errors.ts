// The error model of every REST call: one error type for answers the service refused, one for
// success answers whose body was cut off. Transport failures keep the fetch function's own error.

export const DEFAULT_DETAIL = "Something went wrong. Try again.";
export const UNREACHABLE = "Tovel could not reach the server. Check your connection and try again.";

export class ApiError extends Error {
  readonly status: number;
  readonly detail: string;
  readonly code: string | null;
  readonly retryAt: string | null;

  constructor(status: number, detail: string, code: string | null = null, retryAt: string | null = null) {
    super(detail);
    this.name = "ApiError";
    this.status = status;
    this.detail = detail;
    this.code = code;
    this.retryAt = retryAt;
  }

  /** Builds the error from a failure answer's decoded body, tolerating any shape. */
  static fromBody(status: number, body: unknown): ApiError {
    const o = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
    const text = (v: unknown) => (typeof v === "string" ? v : null);
    return new ApiError(status, text(o.detail) ?? DEFAULT_DETAIL, text(o.error), text(o.retry_at));
  }
}

/** A success answer whose body is not JSON, which in practice means the connection was cut. */
export class UnreadableResponse extends TypeError {
  constructor() {
    super("Network request failed. The answer from the server was cut off.");
    this.name = "UnreadableResponse";
  }
}

export function isApiError(error: unknown, status?: number): error is ApiError {
  return error instanceof ApiError && (status === undefined || error.status === status);
}

/** The sentence a screen shows for a failed call made on the user's behalf. */
export function errorText(error: unknown): string {
  return error instanceof ApiError ? error.detail : UNREACHABLE;
}
