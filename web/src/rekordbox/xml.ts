// A small, lenient XML tokenizer: just enough of the language to read a rekordbox
// collection. Text content, CDATA and namespaces are not represented.

/** Attribute values by attribute name, entity references decoded. */
export type XmlAttributes = { [name: string]: string | undefined };

/** One element of the tree; the document root is a nameless element. */
export interface XmlElement {
  name: string;
  attributes: XmlAttributes;
  children: XmlElement[];
}

// Attribute tables are plain objects made by one constructor, which engines keep in their
// fast form (a Map or Object.create(null) per element took about twice the memory on a
// large collection). The constructor's prototype has no prototype of its own, so no name
// such as "constructor" or "__proto__" is inherited or treated specially.
function AttributeTable() {}
AttributeTable.prototype = Object.create(null);
const newAttributes = (): XmlAttributes =>
  new (AttributeTable as unknown as new () => XmlAttributes)();

const GT = 0x3e;
const SLASH = 0x2f;
const EQUALS = 0x3d;
const QUOTE = 0x22;

function isSpace(c: number): boolean {
  return c === 0x20 || c === 0x09 || c === 0x0a || c === 0x0d;
}

function isLetter(c: number): boolean {
  return (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
}

function isDigit(c: number): boolean {
  return c >= 0x30 && c <= 0x39;
}

function isNameStart(c: number): boolean {
  return isLetter(c) || c === 0x5f;
}

function isNameChar(c: number): boolean {
  return isLetter(c) || isDigit(c) || c === 0x5f || c === 0x2e || c === 0x2d;
}

function isAttributeNameChar(c: number): boolean {
  return isNameChar(c) || c === 0x3a;
}

/** Removes every span from `open` to the next `close`; an unterminated span runs to the
 *  end of the text. */
function removeSpans(text: string, open: string, close: string): string {
  let start = text.indexOf(open);
  if (start < 0) return text;
  const kept: string[] = [];
  let from = 0;
  while (start >= 0) {
    if (start > from) kept.push(text.slice(from, start));
    const end = text.indexOf(close, start + open.length);
    if (end < 0) {
      from = text.length;
      break;
    }
    from = end + close.length;
    start = text.indexOf(open, from);
  }
  if (from < text.length) kept.push(text.slice(from));
  // The usual file loses only its declaration: one slice shares the text instead of
  // copying all of it.
  return kept.length === 1 ? kept[0] : kept.join("");
}

/** Comments go first, so a "<?" inside a comment starts nothing; then processing
 *  instructions, the XML declaration included. */
export function removeCommentsAndInstructions(text: string): string {
  return removeSpans(removeSpans(text, "<!--", "-->"), "<?", "?>");
}

const NAMED_REFERENCES: Record<string, string> = {
  amp: "&",
  lt: "<",
  gt: ">",
  quot: '"',
  apos: "'",
};

// One pass: a decoded ampersand never starts another reference. The hexadecimal marker
// is a lower-case "x" only; "&#X...;", "&nbsp;" and the like stay as written.
const REFERENCE = /&(?:(amp|lt|gt|quot|apos)|#([0-9]+)|#x([0-9A-Fa-f]+));/g;

/** Decodes the five named references and decimal and hexadecimal character references
 *  of an attribute value as written. Fails on a code point beyond U+10FFFF. A reference
 *  to a surrogate code point (U+D800 to U+DFFF) names no character and reads as U+FFFD,
 *  so no decoded text ever holds a lone surrogate. */
export function decodeXmlEntities(value: string): string {
  if (value.indexOf("&") < 0) return value;
  return value.replace(
    REFERENCE,
    (reference: string, name?: string, decimal?: string, hex?: string) => {
      if (name !== undefined) return NAMED_REFERENCES[name];
      const codePoint = decimal !== undefined ? parseInt(decimal, 10) : parseInt(hex!, 16);
      if (codePoint > 0x10ffff) {
        throw new RangeError(
          `Invalid character reference ${reference}: code point ${codePoint} is beyond U+10FFFF`,
        );
      }
      if (codePoint >= 0xd800 && codePoint <= 0xdfff) return "\ufffd";
      return String.fromCodePoint(codePoint);
    },
  );
}

const SHARED_SLOTS = 4096;
const SHARED_LENGTH = 16;

/**
 * Reuses one string for the names and short values that a collection repeats thousands of
 * times ("TRACK", "Num", "0", "4/4"), so the tree does not hold a copy of each. A slot
 * holds the last text seen for its hash; the text is compared before it is reused.
 */
class SharedTexts {
  private readonly src: string;
  private readonly slots: (string | undefined)[] = new Array(SHARED_SLOTS);

  constructor(src: string) {
    this.src = src;
  }

  text(start: number, end: number): string {
    const length = end - start;
    if (length === 0 || length > SHARED_LENGTH) return this.src.slice(start, end);
    const src = this.src;
    const hash =
      (length * 31 +
        src.charCodeAt(start) * 7 +
        src.charCodeAt((start + end) >> 1) * 131 +
        src.charCodeAt(end - 1) * 1031) &
      (SHARED_SLOTS - 1);
    const known = this.slots[hash];
    if (known !== undefined && known.length === length && src.startsWith(known, start)) {
      return known;
    }
    const text = src.slice(start, end);
    this.slots[hash] = text;
    return text;
  }
}

/**
 * Builds the element tree of a text. A tag is "<", an optional "/", a name, attributes
 * with double-quoted values, optional white space, an optional "/" and ">"; anything else
 * is skipped one character at a time. A closing tag closes the innermost open element
 * whatever its name, and elements still open at the end stay in the tree.
 *
 * The scan is linear: up to its first quote a tag attempt holds no "<", so attempts never
 * share that stretch; past it, the text between two quotes is read by at most one attempt
 * as a value and one as the gap between attributes, because a second attempt reading it in
 * the same role would have had to read its own "<" as part of an attribute name.
 */
export function parseXmlElements(text: string): XmlElement {
  const src = removeCommentsAndInstructions(text);
  const length = src.length;
  const root: XmlElement = { name: "", attributes: newAttributes(), children: [] };
  const open: XmlElement[] = [root];
  const shared = new SharedTexts(src);

  let at = src.indexOf("<");
  while (at >= 0) {
    let p = at + 1;
    const closing = p < length && src.charCodeAt(p) === SLASH;
    if (closing) p++;
    if (p >= length || !isNameStart(src.charCodeAt(p))) {
      at = src.indexOf("<", at + 1);
      continue;
    }
    const nameStart = p++;
    while (p < length && isNameChar(src.charCodeAt(p))) p++;
    const nameEnd = p;

    // Values are decoded only once the tag is known to be one.
    let attributes: XmlAttributes | null = null;
    let references: string[] | null = null;
    let tagEnd = -1;
    let empty = false;
    for (;;) {
      let q = p;
      while (q < length && isSpace(src.charCodeAt(q))) q++;
      const c = q < length ? src.charCodeAt(q) : -1;
      if (c === GT) {
        tagEnd = q + 1;
        break;
      }
      if (c === SLASH) {
        if (q + 1 < length && src.charCodeAt(q + 1) === GT) {
          tagEnd = q + 2;
          empty = true;
        }
        break;
      }
      // An attribute needs white space before its name.
      if (q === p || !isAttributeNameChar(c)) break;
      const attributeStart = q++;
      while (q < length && isAttributeNameChar(src.charCodeAt(q))) q++;
      const attributeEnd = q;
      while (q < length && isSpace(src.charCodeAt(q))) q++;
      if (q >= length || src.charCodeAt(q) !== EQUALS) break;
      q++;
      while (q < length && isSpace(src.charCodeAt(q))) q++;
      if (q >= length || src.charCodeAt(q) !== QUOTE) break;
      const valueEnd = src.indexOf('"', q + 1);
      if (valueEnd < 0) break;
      const value = shared.text(q + 1, valueEnd);
      attributes ??= newAttributes();
      attributes[shared.text(attributeStart, attributeEnd)] = value;
      if (value.indexOf("&") >= 0) (references ??= []).push(value);
      p = valueEnd + 1;
    }
    if (tagEnd < 0) {
      at = src.indexOf("<", at + 1);
      continue;
    }

    if (closing) {
      if (open.length > 1) open.pop();
    } else {
      attributes ??= newAttributes();
      if (references !== null) {
        // A value that a repeated name replaced must still be valid.
        for (const value of references) decodeXmlEntities(value);
        for (const key in attributes) attributes[key] = decodeXmlEntities(attributes[key]!);
      }
      const name = shared.text(nameStart, nameEnd);
      const element: XmlElement = { name, attributes, children: [] };
      open[open.length - 1].children.push(element);
      if (!empty) open.push(element);
    }
    at = src.indexOf("<", tagEnd);
  }
  return root;
}

/** The first child named `name`, or null. */
export function firstChild(element: XmlElement, name: string): XmlElement | null {
  for (const child of element.children) if (child.name === name) return child;
  return null;
}

/** All children named `name`, in document order. */
export function childrenNamed(element: XmlElement, name: string): XmlElement[] {
  return element.children.filter((child) => child.name === name);
}
