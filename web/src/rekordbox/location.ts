import type { Location } from "./records";

function hexValue(c: number): number {
  if (c >= 0x30 && c <= 0x39) return c - 0x30;
  if (c >= 0x41 && c <= 0x46) return c - 0x37;
  if (c >= 0x61 && c <= 0x66) return c - 0x57;
  return -1;
}

/** The byte of the escape "%XY" at `at`, or -1 when it is not one. */
function escapedByte(text: string, at: number): number {
  if (at + 2 >= text.length) return -1;
  const high = hexValue(text.charCodeAt(at + 1));
  const low = hexValue(text.charCodeAt(at + 2));
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}

function malformed(url: string, why: string): URIError {
  return new URIError(`Malformed URI in Location "${url}": ${why}`);
}

/** Percent-decodes `text` as UTF-8, naming the escape that is not one or the escapes that
 *  do not form UTF-8. */
function percentDecode(text: string, url: string): string {
  let at = text.indexOf("%");
  if (at < 0) return text;
  let decoded = "";
  let from = 0;
  while (at >= 0) {
    decoded += text.slice(from, at);
    const lead = escapedByte(text, at);
    if (lead < 0) {
      throw malformed(url, `"${text.slice(at, at + 3)}" is not a "%" and two hexadecimal digits`);
    }
    // Lead byte: number of continuation bytes and the range allowed for the first one,
    // which shuts out overlong forms, surrogates and code points beyond U+10FFFF.
    let more: number;
    let codePoint: number;
    let low = 0x80;
    let high = 0xbf;
    if (lead < 0x80) {
      more = 0;
      codePoint = lead;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      more = 1;
      codePoint = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      more = 2;
      codePoint = lead & 0x0f;
      if (lead === 0xe0) low = 0xa0;
      if (lead === 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      more = 3;
      codePoint = lead & 0x07;
      if (lead === 0xf0) low = 0x90;
      if (lead === 0xf4) high = 0x8f;
    } else {
      throw malformed(url, `"${text.slice(at, at + 3)}" does not start a UTF-8 character`);
    }
    let next = at + 3;
    for (let i = 0; i < more; i++) {
      if (text.charCodeAt(next) !== 0x25) {
        throw malformed(url, `"${text.slice(at, next)}" is an incomplete UTF-8 character`);
      }
      const byte = escapedByte(text, next);
      if (byte < 0) {
        throw malformed(
          url,
          `"${text.slice(next, next + 3)}" is not a "%" and two hexadecimal digits`,
        );
      }
      if (byte < low || byte > high) {
        throw malformed(url, `"${text.slice(at, next + 3)}" is not a UTF-8 character`);
      }
      low = 0x80;
      high = 0xbf;
      codePoint = (codePoint << 6) | (byte & 0x3f);
      next += 3;
    }
    decoded += String.fromCodePoint(codePoint);
    from = next;
    at = text.indexOf("%", from);
  }
  return decoded + text.slice(from);
}

const DRIVE = /^[A-Za-z]:[/\\]/;

/** Turns a `Location` attribute into a volume key and relative path; an empty or absent
 *  value gives null. Fails with a URIError on malformed percent-encoding. */
export function fileUrlToLocation(value: string | null | undefined): Location | null {
  if (value === undefined || value === null || value === "") return null;
  let rest = value;
  if (rest.startsWith("file://")) {
    rest = rest.slice(7);
    if (rest.startsWith("localhost")) rest = rest.slice(9);
  }
  let path = percentDecode(rest, value);
  let slashes = 0;
  while (slashes < path.length && path.charCodeAt(slashes) === 0x2f) slashes++;
  path = path.slice(slashes);

  if (DRIVE.test(path)) {
    return {
      volumeKey: `letter:${path[0].toUpperCase()}`,
      relPath: path.slice(3).replaceAll("\\", "/"),
    };
  }
  if (path.startsWith("Volumes/")) {
    const parts = path.split("/");
    return { volumeKey: `name:${parts[1]}`, relPath: parts.slice(2).join("/") };
  }
  return { volumeKey: "name:root", relPath: path };
}

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** Percent-encodes one path part: letters, digits and - _ . ! ~ * ' ( ) stay, everything
 *  else becomes its UTF-8 bytes as "%XY". A lone surrogate is written as U+FFFD, so
 *  writing never fails. */
function encodePart(part: string): string {
  try {
    return encodeURIComponent(part);
  } catch {
    return encodeURIComponent(part.replace(LONE_SURROGATE, "\uFFFD"));
  }
}

const LETTER_KEY = /^letter:[A-Za-z]$/;

/** The file URL of a location, not yet escaped for XML. */
export function locationToFileUrl(location: Location): string {
  const path = location.relPath.split("/").map(encodePart).join("/");
  const key = location.volumeKey;
  if (LETTER_KEY.test(key)) return `file://localhost/${key[7]}:/${path}`;
  if (key.startsWith("name:") && key !== "name:root") {
    return `file://localhost/Volumes/${encodePart(key.slice(5))}/${path}`;
  }
  return `file://localhost/${path}`;
}
