import { describe, expect, it } from "vitest";
import { XmlStream, decodeXmlEntities, parseXmlElements, type XmlElement } from "./xml";

// A compact picture of a tree: name, attributes in brackets, children in parentheses.
function shape(element: XmlElement): string {
  const attributes = Object.entries(element.attributes).map(
    ([k, v]) => `${k}=${JSON.stringify(v)}`,
  );
  const head = element.name + (attributes.length ? `[${attributes.join(" ")}]` : "");
  return element.children.length ? `${head}(${element.children.map(shape).join(",")})` : head;
}

// Texts and the trees read from them.
const TREES: [string, string, string][] = [
  ["nested elements", '<R a="1"><A/><B><C/></B></R>', '(R[a="1"](A,B(C)))'],
  ["white space around the parts", '<A\n\tx = "1"\r\n  y="2" />', '(A[x="1" y="2"])'],
  ["empty element without space", "<A/><B/>", "(A,B)"],
  ["name characters", '<_a.b-1 xml:lang="en" a.b_c-d="1"/>', '(_a.b-1[xml:lang="en" a.b_c-d="1"])'],
  ["repeated attribute: last wins", '<A x="1" x="2"/>', '(A[x="2"])'],
  [
    "names an object could inherit",
    '<A __proto__="1" constructor="2"/>',
    '(A[__proto__="1" constructor="2"])',
  ],
  ["value holding markup", '<A x="a>b<c/>"/>', '(A[x="a>b<c/>"])'],
  ["value across lines", '<A x="1\n2"/>', '(A[x="1\\n2"])'],
  ["empty value", '<A x=""/>', '(A[x=""])'],
  // A single-quoted element is no tag: its child joins the enclosing element and its
  // closing tag closes that one.
  ["single-quoted attributes", "<R><A x='1'><B/></A><C/></R>", "(R(B),C)"],
  ["mixed quotes", `<R><A x="1" y='2'/><B/></R>`, "(R(B))"],
  ["closing tag closes the innermost element", "<A><B></A><C/>", "(A(B,C))"],
  ["closing tag with only the root open", "</X></Y><A/>", "(A)"],
  ["closing tag with attributes", '<A><B/></A x="1"><C/>', "(A(B),C)"],
  ["elements still open at the end", "<A><B><C>", "(A(B(C)))"],
  ["comment removed first", "<R><!-- <X/> --><Y/></R>", "(R(Y))"],
  ["unterminated comment", "<R><Y/><!-- <X/></R>", "(R(Y))"],
  ["comment ending right after its start", "<R><!--><X/>--><Y/></R>", "(R(Y))"],
  ["declaration and instruction", '<?xml version="1.0"?><R><?pi <X/> ?><Y/></R>', "(R(Y))"],
  ["unterminated instruction", "<R/><? <X/>", "(R)"],
  ["instruction inside a comment", "<!-- <? --><R/>", "(R)"],
  // One comment runs from the first "<!--" to the only "-->", which leaves "<? <S/>".
  ["comment inside an instruction", "<? <!-- ?><R/><!-- --><S/>", ""],
  ["doctype skipped", "<!DOCTYPE DJ_PLAYLISTS><R/>", "(R)"],
  ["text content skipped", "<R>text &amp; more<A/>tail</R>", "(R(A))"],
  ["name with a colon", "<R><ns:X/><Y/></R>", "(R(Y))"],
  ["name starting with a digit", "<R><1a/><Y/></R>", "(R(Y))"],
  ["name with a non-ASCII letter", "<R><Äx/><Y/></R>", "(R(Y))"],
  ["space before the name", "<R>< A/><Y/></R>", "(R(Y))"],
  ["attributes without space between", '<R><A x="1"y="2"/><Y/></R>', "(R(Y))"],
  ["slash not before >", "<R><A/ ><Y/></R>", "(R(Y))"],
  ["attribute without value", "<R><A x/><Y/></R>", "(R(Y))"],
  ["no-break space is not white space", '<R><A\u00a0x="1"/><Y/></R>', "(R(Y))"],
  ["unterminated value", '<R><Y/><A x="1/><B/>', "(R(Y,B))"],
  ["lone <", "a < b <<R/>", "(R)"],
  ["a pair of surrogates in a value", '<A x="\u{1f600}"/><B/>', '(A[x="\u{1f600}"],B)'],
];

// The tree of a text given to a stream in `pieces`.
function streamed(pieces: string[]): string {
  const stream = new XmlStream();
  for (const piece of pieces) stream.push(piece);
  return shape(stream.end());
}

describe("parseXmlElements", () => {
  it.each(TREES)("%s", (_, text, expected) => {
    expect(shape(parseXmlElements(text))).toBe(expected);
  });

  it("inherits no attribute", () => {
    const attributes = parseXmlElements("<A/>").children[0].attributes;
    expect([attributes.constructor, attributes.toString, attributes.__proto__]).toEqual([
      undefined,
      undefined,
      undefined,
    ]);
  });

  it("decodes every attribute value", () => {
    const root = parseXmlElements('<A x="Drum &amp; Bass" y="&amp;lt;" z="&#x263A;"/>');
    expect({ ...root.children[0].attributes }).toEqual({
      x: "Drum & Bass",
      y: "&lt;",
      z: "\u263a",
    });
  });

  it("fails on a code point beyond U+10FFFF in any element", () => {
    expect(() => parseXmlElements('<X><Y a="&#x110000;"/></X>')).toThrow(
      new RangeError(
        "Invalid character reference &#x110000;: code point 1114112 is beyond U+10FFFF",
      ),
    );
  });

  it.each([
    ["a replaced value", '<A x="&#x110000;" x="1"/>', true],
    ["a tag that is none", `<A x="&#x110000;" y='1'/>`, false],
    ["a closing tag", '<A></A x="&#x110000;">', false],
  ])("checks the references of %s", (_, text, fails) => {
    if (fails) expect(() => parseXmlElements(text)).toThrow(RangeError);
    else expect(() => parseXmlElements(text)).not.toThrow();
  });

  it("reads pathological markup", () => {
    // Shapes that make a naive scanner go back and forth; the result is what counts here.
    const many = '<a x="<b y=" z="'.repeat(2000);
    expect(shape(parseXmlElements(many + "<C/>"))).toBe("(C)");
    expect(shape(parseXmlElements("<a" + " ".repeat(10000) + "<B/>"))).toBe("(B)");
  });
});

describe("XmlStream", () => {
  it.each(TREES)("reads %s the same however the text is cut", (_, text, expected) => {
    for (let cut = 0; cut <= text.length; cut++) {
      expect(streamed([text.slice(0, cut), text.slice(cut)])).toBe(expected);
    }
    // One unit at a time cuts every comment, tag, value and surrogate pair.
    expect(streamed([...text.split(""), ""])).toBe(expected);
  });

  it("hands over the elements it keeps out of the tree whole, in order", () => {
    const done: string[] = [];
    const stream = new XmlStream({
      detach: (element, parent) => parent.name === "C" && element.name === "T",
      done: (element) => done.push(shape(element)),
    });
    const text = '<C><T n="1"><M/></T><X/><T n="2"/><T n="3"><M a="&amp;"/>';
    for (const piece of text.split("")) stream.push(piece);
    expect(done).toEqual(['T[n="1"](M)', 'T[n="2"]']);
    expect(shape(stream.end())).toBe("(C(X))");
    expect(done).toEqual(['T[n="1"](M)', 'T[n="2"]', 'T[n="3"](M[a="&"])']);
  });

  it("fails on a bad reference in the piece that completes its tag", () => {
    const stream = new XmlStream();
    stream.push('<X a="&#x11');
    expect(() => stream.push('0000;"/><Y/>')).toThrow(RangeError);
  });
});

describe("decodeXmlEntities", () => {
  it.each([
    ["Drum &amp; Bass", "Drum & Bass"],
    ["&lt;&gt;&quot;&apos;&amp;", "<>\"'&"],
    ["&amp;lt;", "&lt;"],
    ["&amp;amp;", "&amp;"],
    ["&#65;&#0066;", "AB"],
    ["&#x263A;&#x263a;", "\u263a\u263a"],
    ["&#128512;&#x1F600;", "\u{1f600}\u{1f600}"],
    ["&#x10FFFF;", "\u{10ffff}"],
    ["x&#xD800;y", "x\ufffdy"],
    ["&#55296;&#57343;&#xdbff;&#xDC00;", "\ufffd\ufffd\ufffd\ufffd"],
    ["&#xD83D;&#xDE00;", "\ufffd\ufffd"],
    ["&#xD7FF;&#xE000;", "\ud7ff\ue000"],
    ["&#X263A;", "&#X263A;"],
    ["&nbsp;", "&nbsp;"],
    ["&AMP;", "&AMP;"],
    ["&amp", "&amp"],
    ["& amp;", "& amp;"],
    ["&#;&#x;&#xG;&#-1;", "&#;&#x;&#xG;&#-1;"],
    ["a & b && c", "a & b && c"],
    ["no references", "no references"],
  ])("%j", (value, expected) => {
    expect(decodeXmlEntities(value)).toBe(expected);
  });

  it.each([
    ["&#x110000;", "Invalid character reference &#x110000;: code point 1114112 is beyond U+10FFFF"],
    ["&#1114112;", "Invalid character reference &#1114112;: code point 1114112 is beyond U+10FFFF"],
    [
      "ok &#99999999999999999999; ",
      "Invalid character reference &#99999999999999999999;: code point 100000000000000000000 is beyond U+10FFFF",
    ],
  ])("fails on %j", (value, message) => {
    expect(() => decodeXmlEntities(value)).toThrow(new RangeError(message));
  });
});
