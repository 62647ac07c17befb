// The page's pictures as committed: sizes and formats the document relies on, and the QR code
// exactly as the picture script makes it (so it still leads to the phone setup page).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { frontendDir } from "./lib/harness.mjs";
import { makeQr } from "../../tools/page-pictures/make-pictures.mjs";

const pngColourTypes = { 0: "grey", 2: "RGB", 3: "palette", 4: "grey+alpha", 6: "RGBA" };

function pngHeader(bytes) {
  assert.equal(bytes.toString("latin1", 1, 4), "PNG");
  return {
    width: bytes.readUInt32BE(16),
    height: bytes.readUInt32BE(20),
    bits: bytes[24],
    colour: pngColourTypes[bytes[25]],
  };
}

// Width and height from the first start-of-frame segment.
function jpegSize(bytes) {
  assert.equal(bytes.readUInt16BE(0), 0xffd8);
  for (let at = 2; at < bytes.length; ) {
    const marker = bytes.readUInt16BE(at);
    if (marker >= 0xffc0 && marker <= 0xffc2) return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
    at += 2 + bytes.readUInt16BE(at + 2);
  }
  throw new Error("no frame header");
}

const pictures = [
  { file: "logo.png", expect: { width: 160, height: 160, bits: 8, colour: "RGBA" } },
  { file: "phone-setup-qr.png", expect: { width: 185, height: 185, bits: 1, colour: "palette" } },
  { file: "gaming-wallpaper.jpg", expect: { width: 1536, height: 1024 } },
  { file: "mirtal-hero.jpg", expect: { width: 1000, height: 1000 } },
];

for (const { file, expect } of pictures) {
  test(`${file} is ${expect.width} × ${expect.height}${expect.colour ? ` ${expect.bits}-bit ${expect.colour}` : ""}`, async () => {
    const bytes = await readFile(join(frontendDir, file));
    assert.deepEqual(file.endsWith(".png") ? pngHeader(bytes) : jpegSize(bytes), expect);
  });
}

const hasQrencode = (() => {
  try {
    execFileSync("qrencode", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();

test("the committed QR code is the one the picture script makes", { skip: !hasQrencode && "qrencode is not installed" }, async () => {
  const dir = await mkdtemp(join(tmpdir(), "mirtal-qr-"));
  try {
    makeQr(join(dir, "qr.png"));
    assert.ok((await readFile(join(dir, "qr.png"))).equals(await readFile(join(frontendDir, "phone-setup-qr.png"))));
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
});
