// The page's rekordbox XML reader and writer.
export * from "./records";
export { fileUrlToLocation, locationToFileUrl } from "./location";
export {
  CRATE_TREE_TOO_DEEP,
  NOT_REKORDBOX_XML,
  attributeNumber,
  cueKindOfType,
  readRekordboxXml,
  rgbToHexColor,
  toPayloadTree,
  type CrateLike,
} from "./reader";
export {
  cueTypeOfKind,
  escapeXml,
  hexColorToRgb,
  writeRekordboxXml,
  type WriteOptions,
} from "./writer";
export {
  childrenNamed,
  decodeXmlEntities,
  firstChild,
  parseXmlElements,
  XmlStream,
  type XmlElement,
} from "./xml";
