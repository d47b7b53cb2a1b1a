import type { FastifySchemaValidationError } from "fastify/types/schema.js";
import { badRequest } from "./errors.ts";

// JSON schema fragments shared by the routes. Bodies are checked without type coercion and with
// unknown members refused, so a request either means exactly what it says or stores nothing.
export const uuid = { type: "string", pattern: "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$" } as const;
export const text = (maxLength: number, minLength = 0) => ({ type: "string", minLength, maxLength }) as const;
export const bool = { type: "boolean" } as const;
export const seq = { type: "integer", minimum: 0, maximum: 2 ** 52 } as const;

export function body(properties: Record<string, unknown>, required: string[] = []) {
  return { body: { type: "object", additionalProperties: false, properties, required } };
}

export const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const TYPE_WORDS: Record<string, string> = {
  string: "text",
  integer: "a whole number",
  number: "a number",
  boolean: "true or false",
  object: "an object",
  array: "a list",
  null: "null",
};

function fieldName(error: FastifySchemaValidationError): string {
  const path = (error.instancePath || "").split("/").filter(Boolean).join(".");
  return path;
}

// Turns the first schema failure into one sentence the client can show unchanged.
export function validationSentence(errors: FastifySchemaValidationError[]): string {
  const error = errors[0];
  if (!error) return "The request is not valid.";
  const field = fieldName(error);
  const params = error.params as Record<string, unknown>;
  const name = (f: string) => (f ? `The field "${f}"` : "The request body");
  switch (error.keyword) {
    case "required":
      return `The field "${[field, params.missingProperty].filter(Boolean).join(".")}" is missing.`;
    case "additionalProperties":
      return `The field "${[field, params.additionalProperty].filter(Boolean).join(".")}" is not allowed here.`;
    case "type": {
      const types = String(params.type).split(",").map((t) => TYPE_WORDS[t] ?? t);
      if (!field) return "The request needs a JSON object as its body.";
      return `${name(field)} must be ${types.join(" or ")}.`;
    }
    case "maxLength":
      return `${name(field)} must be at most ${params.limit} characters long.`;
    case "minLength":
      return Number(params.limit) === 1 ? `${name(field)} must not be empty.` : `${name(field)} must be at least ${params.limit} characters long.`;
    case "maxItems":
      return `${name(field)} must hold at most ${params.limit} items.`;
    case "minItems":
      return `${name(field)} must hold at least ${params.limit} items.`;
    case "maxProperties":
      return `${name(field)} must hold at most ${params.limit} entries.`;
    case "maximum":
      return `${name(field)} must be at most ${params.limit}.`;
    case "minimum":
      return `${name(field)} must be at least ${params.limit}.`;
    case "enum":
      return `${name(field)} must be one of: ${(params.allowedValues as unknown[]).join(", ")}.`;
    case "const":
      return `${name(field)} must be ${JSON.stringify(params.allowedValue)}.`;
    case "pattern":
    case "format":
      return `${name(field)} does not have the right form.`;
    case "uniqueItems":
      return `${name(field)} must not repeat an item.`;
    default:
      return `${name(field)} is not valid.`;
  }
}

// Query values arrive as text; these helpers read them strictly and answer a sentence on failure.
export function queryInt(
  query: Record<string, unknown>,
  name: string,
  options: { min: number; max: number; fallback?: number },
): number | undefined {
  const raw = query[name];
  if (raw === undefined || raw === "") return options.fallback;
  if (typeof raw !== "string" || !/^-?\d{1,16}$/.test(raw)) {
    throw badRequest(`The query value "${name}" must be a whole number.`);
  }
  const value = Number(raw);
  if (value < options.min || value > options.max) {
    throw badRequest(`The query value "${name}" must be between ${options.min} and ${options.max}.`);
  }
  return value;
}

export function queryText(query: Record<string, unknown>, name: string, maxLength = 1000): string | undefined {
  const raw = query[name];
  if (raw === undefined) return undefined;
  if (typeof raw !== "string") throw badRequest(`The query value "${name}" must be given once.`);
  if (raw.length > maxLength) throw badRequest(`The query value "${name}" is too long.`);
  return raw;
}

export function requireUuid(value: string, what: string): string {
  if (!UUID_RE.test(value)) throw badRequest(`That ${what} id is not valid.`);
  return value;
}
