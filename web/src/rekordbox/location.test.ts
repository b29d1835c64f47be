import { describe, expect, it } from "vitest";
import { fileUrlToLocation, locationToFileUrl } from "./location";
import type { Location } from "./records";

const at = (volumeKey: string, relPath: string): Location => ({ volumeKey, relPath });

describe("fileUrlToLocation", () => {
  it.each([
    ["file://localhost/C:/Music/A%20B.mp3", at("letter:C", "Music/A B.mp3")],
    ["file://localhost/c:/x.mp3", at("letter:C", "x.mp3")],
    ["file://localhost/D:\\Sets\\a.mp3", at("letter:D", "Sets/a.mp3")],
    ["c:\\Sets\\x.mp3", at("letter:C", "Sets/x.mp3")],
    ["file:///E:/x.mp3", at("letter:E", "x.mp3")],
    ["file://localhost/C:/a%2Fb.mp3", at("letter:C", "a/b.mp3")],
    ["file://localhost/Volumes/USB%20STICK/Sets/x.mp3", at("name:USB STICK", "Sets/x.mp3")],
    ["/Volumes/X/a/b.mp3", at("name:X", "a/b.mp3")],
    ["file:///Volumes/Disk/", at("name:Disk", "")],
    ["file:///Volumes/Disk", at("name:Disk", "")],
    // "%2F" turns into "/" before the leading slashes go.
    ["file://localhost/%2FVolumes%2FX%2Fy.mp3", at("name:X", "y.mp3")],
    ["file:///home/music/x.mp3", at("name:root", "home/music/x.mp3")],
    [
      "file://localhost/Users/dj/Caf%C3%A9/%E6%9D%B1%E4%BA%AC.mp3",
      at("name:root", "Users/dj/Café/東京.mp3"),
    ],
    ["file://localhost/C:/Café 東京.mp3", at("letter:C", "Café 東京.mp3")],
    ["file://localhost/C:/a+b%2B.mp3", at("letter:C", "a+b+.mp3")],
    ["file://localhost/Volumes", at("name:root", "Volumes")],
    ["file://localhost/C:", at("name:root", "C:")],
    ["file://localhost/1:/x.mp3", at("name:root", "1:/x.mp3")],
    ["file://server/share/x.mp3", at("name:root", "server/share/x.mp3")],
    ["localhost/x.mp3", at("name:root", "localhost/x.mp3")],
    ["FILE://localhost/C:/x.mp3", at("name:root", "FILE://localhost/C:/x.mp3")],
    ["file://LOCALHOST/C:/x.mp3", at("name:root", "LOCALHOST/C:/x.mp3")],
    ["x.mp3", at("name:root", "x.mp3")],
  ])("%j", (url, expected) => {
    expect(fileUrlToLocation(url)).toEqual(expected);
  });

  it.each([[""], [undefined], [null]])("%j gives no location", (url) => {
    expect(fileUrlToLocation(url)).toBeNull();
  });

  it.each([
    ["100%.mp3", '"%.m" is not a "%" and two hexadecimal digits'],
    ["a%G1.mp3", '"%G1" is not a "%" and two hexadecimal digits'],
    ["a%4", '"%4" is not a "%" and two hexadecimal digits'],
    ["a%", '"%" is not a "%" and two hexadecimal digits'],
    ["a%E6%9D%G0", '"%G0" is not a "%" and two hexadecimal digits'],
    ["a%C3%28b", '"%C3%28" is not a UTF-8 character'],
    ["a%C3", '"%C3" is an incomplete UTF-8 character'],
    ["a%C3A", '"%C3" is an incomplete UTF-8 character'],
    ["a%E6%9D", '"%E6%9D" is an incomplete UTF-8 character'],
    ["a%FF", '"%FF" does not start a UTF-8 character'],
    ["a%80", '"%80" does not start a UTF-8 character'],
    ["a%C0%AF", '"%C0" does not start a UTF-8 character'],
    ["a%E0%80%AF", '"%E0%80" is not a UTF-8 character'],
    ["a%ED%A0%80", '"%ED%A0" is not a UTF-8 character'],
    ["a%F4%90%80%80", '"%F4%90" is not a UTF-8 character'],
  ])("refuses %j", (path, why) => {
    const url = `file://localhost/C:/${path}`;
    // The standard decoder refuses the same texts.
    expect(() => decodeURIComponent(path)).toThrow(URIError);
    expect(() => fileUrlToLocation(url)).toThrow(
      new URIError(`Malformed URI in Location "${url}": ${why}`),
    );
  });
});

describe("locationToFileUrl", () => {
  it.each([
    [
      at("letter:D", "Sets/Deep & Dark/01 #1.mp3"),
      "file://localhost/D:/Sets/Deep%20%26%20Dark/01%20%231.mp3",
    ],
    [at("letter:c", "x.mp3"), "file://localhost/c:/x.mp3"],
    [at("name:USB STICK", "Sets/x.mp3"), "file://localhost/Volumes/USB%20STICK/Sets/x.mp3"],
    [at("name:A/B", "x.mp3"), "file://localhost/Volumes/A%2FB/x.mp3"],
    [at("name:root", "home/music/x.mp3"), "file://localhost/home/music/x.mp3"],
    [at("name:", "x.mp3"), "file://localhost/Volumes//x.mp3"],
    [at("letter:CD", "x.mp3"), "file://localhost/x.mp3"],
    [at("letter:", "x.mp3"), "file://localhost/x.mp3"],
    [at("letter:1", "x.mp3"), "file://localhost/x.mp3"],
    [at("", "x.mp3"), "file://localhost/x.mp3"],
    [at("letter:C", "-_.!~*'()/az09AZ"), "file://localhost/C:/-_.!~*'()/az09AZ"],
    [at("letter:C", "é東😀"), "file://localhost/C:/%C3%A9%E6%9D%B1%F0%9F%98%80"],
    [at("letter:C", '%+:?="<>\\'), "file://localhost/C:/%25%2B%3A%3F%3D%22%3C%3E%5C"],
    [at("letter:C", "a\ud800b"), "file://localhost/C:/a%EF%BF%BDb"],
    [at("letter:C", ""), "file://localhost/C:/"],
  ])("%j", (location, expected) => {
    expect(locationToFileUrl(location)).toBe(expected);
  });

  it.each([
    at("letter:D", "Sets/Deep & Dark/01 #1.mp3"),
    at("name:USB STICK", "Sets/Café/東京 100%.mp3"),
    at("name:root", "home/music/x.mp3"),
  ])("reads back %j", (location) => {
    expect(fileUrlToLocation(locationToFileUrl(location))).toEqual(location);
  });
});
