import { describe, expect, it } from "vitest";
import { firstHelpToken, parseHelpToken } from "./deeplink";

describe("parseHelpToken", () => {
  it.each([
    ["QUORVANE://HELP/?token=Ab_3-xYz", "Ab_3-xYz"],
    ["quorvane://help/abcdefgh", "abcdefgh"],
    ["  quorvane://help?token=abcdefgh12  ", "abcdefgh12"],
    ["quorvane://help/abc", null],
    ["abc123def456", "abc123def456"],
    ["abc123def45", null],
    ["https://example.test/app/?lang=de&help=abcd_efg", "abcd_efg"],
    ["https://example.test/app/?help=abc", null],
    ["https://example.test/app/#help=abcdefgh", null],
    ["   ", null],
    ["", null],
  ])("%j gives %j", (text, token) => {
    expect(parseHelpToken(text)).toBe(token);
  });

  it("takes the first URL of a list that holds a token", () => {
    expect(firstHelpToken(["https://x.test/", 5, "quorvane://help/abcdefgh", "quorvane://help/zzzzzzzz"])).toBe("abcdefgh");
    expect(firstHelpToken(["quorvane://help/abc"])).toBeNull();
    expect(firstHelpToken(null)).toBeNull();
  });
});
