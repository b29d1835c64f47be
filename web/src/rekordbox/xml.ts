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
  src = "";
  private readonly slots: (string | undefined)[] = new Array(SHARED_SLOTS);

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

/** The length of the longest end of `text`, after `from`, that begins `marker`
 *  without being all of it: what the next piece may complete. */
function heldBack(text: string, from: number, marker: string): number {
  for (let length = Math.min(marker.length - 1, text.length - from); length > 0; length--) {
    if (text.endsWith(marker.slice(0, length))) return length;
  }
  return 0;
}

/** Drops every span from `open` to the next `close` of a text given in pieces; an
 *  unterminated span runs to the end. Holds back only what may start or end a span. */
class SpanRemover {
  private carry = "";
  private inside = false;

  constructor(
    private readonly open: string,
    private readonly close: string,
  ) {}

  push(text: string): string {
    // Most pieces follow one that held nothing back, and hold no span: they pass
    // through uncopied.
    const src = this.carry === "" ? text : this.carry + text;
    const kept: string[] = [];
    let from = 0;
    for (;;) {
      if (!this.inside) {
        const start = src.indexOf(this.open, from);
        if (start < 0) {
          const keep = src.length - heldBack(src, from, this.open);
          if (from === 0 && keep === src.length) {
            this.carry = "";
            return src;
          }
          if (keep > from) kept.push(src.slice(from, keep));
          this.carry = src.slice(keep);
          break;
        }
        if (start > from) kept.push(src.slice(from, start));
        this.inside = true;
        from = start + this.open.length;
      } else {
        const end = src.indexOf(this.close, from);
        if (end < 0) {
          this.carry = src.slice(src.length - heldBack(src, from, this.close));
          break;
        }
        this.inside = false;
        from = end + this.close.length;
      }
    }
    return kept.length === 1 ? kept[0] : kept.join("");
  }

  end(): string {
    const rest = this.inside ? "" : this.carry;
    this.carry = "";
    return rest;
  }
}

/** What a reader of the tree may do with an element as it is read. */
export interface XmlHooks {
  /** Called as an element opens under `parent`; true keeps it out of the tree, and it is
   *  handed to `done` once it is whole (closed, empty, or still open at the end). */
  detach?(element: XmlElement, parent: XmlElement): boolean;
  done?(element: XmlElement): void;
}

/**
 * Builds the element tree of a text given in pieces, as `parseXmlElements` builds it from
 * the whole text: each piece is read as far as it goes, and a tag it cuts is read again
 * with the next. A piece may end anywhere, even inside a character's surrogate pair.
 */
export class XmlStream {
  readonly root: XmlElement = { name: "", attributes: newAttributes(), children: [] };
  private readonly open: XmlElement[] = [this.root];
  private readonly detached: boolean[] = [false];
  private readonly comments = new SpanRemover("<!--", "-->");
  private readonly instructions = new SpanRemover("<?", "?>");
  private readonly shared = new SharedTexts();
  private carry = "";

  constructor(private readonly hooks: XmlHooks = {}) {}

  /** Reads the next piece of the text. Fails on a character reference beyond U+10FFFF. */
  push(text: string): void {
    this.scan(this.instructions.push(this.comments.push(text)), false);
  }

  /** Reads what is left and gives the tree; elements still open stay in it. */
  end(): XmlElement {
    const rest = this.instructions.push(this.comments.end());
    this.scan(rest + this.instructions.end(), true);
    for (let i = 1; i < this.open.length; i++) {
      if (this.detached[i]) this.hooks.done?.(this.open[i]);
    }
    this.open.length = 1;
    this.detached.length = 1;
    return this.root;
  }

  // Reads tags from the text kept so far and `text`; unless `final`, a tag attempt that
  // reaches the end waits, with what follows it, for the next piece.
  private scan(text: string, final: boolean): void {
    const src = this.carry + text;
    this.carry = "";
    const length = src.length;
    const shared = this.shared;
    shared.src = src;
    const open = this.open;

    let at = src.indexOf("<");
    while (at >= 0) {
      let more = false;
      let p = at + 1;
      const closing = p < length && src.charCodeAt(p) === SLASH;
      if (closing) p++;
      if (p >= length || !isNameStart(src.charCodeAt(p))) {
        if (p >= length && !final) {
          this.carry = src.slice(at);
          break;
        }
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
        if (q >= length) {
          more = !final;
          break;
        }
        const c = src.charCodeAt(q);
        if (c === GT) {
          tagEnd = q + 1;
          break;
        }
        if (c === SLASH) {
          if (q + 1 >= length) more = !final;
          else if (src.charCodeAt(q + 1) === GT) {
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
        if (q >= length) {
          more = !final;
          break;
        }
        if (src.charCodeAt(q) !== EQUALS) break;
        q++;
        while (q < length && isSpace(src.charCodeAt(q))) q++;
        if (q >= length) {
          more = !final;
          break;
        }
        if (src.charCodeAt(q) !== QUOTE) break;
        const valueEnd = src.indexOf('"', q + 1);
        if (valueEnd < 0) {
          more = !final;
          break;
        }
        const value = shared.text(q + 1, valueEnd);
        attributes ??= newAttributes();
        attributes[shared.text(attributeStart, attributeEnd)] = value;
        if (value.indexOf("&") >= 0) (references ??= []).push(value);
        p = valueEnd + 1;
      }
      if (more) {
        this.carry = src.slice(at);
        break;
      }
      if (tagEnd < 0) {
        at = src.indexOf("<", at + 1);
        continue;
      }

      if (closing) {
        if (open.length > 1) {
          const element = open.pop()!;
          if (this.detached.pop()) this.hooks.done?.(element);
        }
      } else {
        attributes ??= newAttributes();
        if (references !== null) {
          // A value that a repeated name replaced must still be valid.
          for (const value of references) decodeXmlEntities(value);
          for (const key in attributes) attributes[key] = decodeXmlEntities(attributes[key]!);
        }
        const name = shared.text(nameStart, nameEnd);
        const element: XmlElement = { name, attributes, children: [] };
        const parent = open[open.length - 1];
        const detached = this.hooks.detach?.(element, parent) ?? false;
        if (!detached) parent.children.push(element);
        if (!empty) {
          open.push(element);
          this.detached.push(detached);
        } else if (detached) {
          this.hooks.done?.(element);
        }
      }
      at = src.indexOf("<", tagEnd);
    }
    shared.src = "";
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
  const stream = new XmlStream();
  stream.push(text);
  return stream.end();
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
