// Reading `tovel:` links. A link written with or without the two slashes after the scheme is the
// same link: its path is the host and path joined, with leading and trailing slashes removed.

export interface TovelLink {
  path: string;
  query: URLSearchParams;
}

export function parseTovelLink(text: string): TovelLink | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "tovel:") return null;
  const joined = url.host + url.pathname;
  return { path: joined.replace(/^\/+|\/+$/g, ""), query: url.searchParams };
}
