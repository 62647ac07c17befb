// Draws the page's pictures into a folder (frontend/ by default):
//   node tools/page-pictures/make-pictures.mjs [folder]
// The drawings are SVG rendered by Debian's Chromium through playwright-core (installed for the
// page tests); the QR code comes from qrencode. The outputs are committed, so the build does
// not need these tools.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const { chromium } = createRequire(resolve(here, "../../tests/page/package.json"))("playwright-core");

// The service's page with the ways to set up a phone.
export const phoneSetupAddress = "https://mirtalvpn.com/phone";

const mintGradient = (id) => `
  <linearGradient id="${id}" x1="0" y1="0" x2="1" y2="1">
    <stop offset="0" stop-color="#c9ffdc"/><stop offset="0.55" stop-color="#84efa8"/><stop offset="1" stop-color="#3fbf77"/>
  </linearGradient>`;

// The emblem in a 160 × 160 box: a peaked "M" under a tilted orbit with one satellite.
const emblem = (stroke, width) => `
  <ellipse cx="80" cy="82" rx="58" ry="21" transform="rotate(-18 80 82)" fill="none" stroke="${stroke}" stroke-opacity="0.55" stroke-width="${width * 0.32}"/>
  <path d="M47 106V58l33 31 33-31v48" fill="none" stroke="${stroke}" stroke-width="${width}" stroke-linecap="round" stroke-linejoin="round"/>
  <circle cx="131" cy="63" r="${width * 0.5}" fill="${stroke}"/>`;

const logoSvg = `
<svg xmlns="http://www.w3.org/2000/svg" width="160" height="160" viewBox="0 0 160 160">
  <defs>
    ${mintGradient("mint")}
    <linearGradient id="tile" x1="0" y1="0" x2="0.4" y2="1">
      <stop offset="0" stop-color="#1a3328"/><stop offset="1" stop-color="#07110d"/>
    </linearGradient>
    <radialGradient id="inner" cx="0.5" cy="0.42" r="0.6">
      <stop offset="0" stop-color="#84efa8" stop-opacity="0.22"/><stop offset="1" stop-color="#84efa8" stop-opacity="0"/>
    </radialGradient>
    <filter id="edge" x="-20%" y="-20%" width="140%" height="140%"><feGaussianBlur stdDeviation="5"/></filter>
    <filter id="soft" x="-30%" y="-30%" width="160%" height="160%"><feGaussianBlur stdDeviation="3"/></filter>
  </defs>
  <rect x="13" y="13" width="134" height="134" rx="34" fill="none" stroke="#84efa8" stroke-opacity="0.45" stroke-width="6" filter="url(#edge)"/>
  <rect x="14" y="14" width="132" height="132" rx="33" fill="url(#tile)"/>
  <rect x="14" y="14" width="132" height="132" rx="33" fill="url(#inner)"/>
  <rect x="14.5" y="14.5" width="131" height="131" rx="32.5" fill="none" stroke="#84efa8" stroke-opacity="0.32"/>
  <g filter="url(#soft)" opacity="0.7">${emblem("#84efa8", 12)}</g>
  ${emblem("url(#mint)", 11)}
</svg>`;

// Light ribbons: wide blurred bands under thin bright strands, all following one curve.
function ribbon(d, color, width, blur, opacity) {
  return `<path d="${d}" fill="none" stroke="${color}" stroke-width="${width}" stroke-linecap="round" opacity="${opacity}" filter="url(#blur${blur})"/>`;
}

function strands(d, color, count, spread) {
  let out = "";
  for (let i = 0; i < count; i += 1) {
    const shift = (i - (count - 1) / 2) * spread;
    out += `<path d="${d}" transform="translate(${shift} ${-shift * 0.6})" fill="none" stroke="${color}" stroke-width="${1 + (i % 3) * 0.6}" opacity="${0.18 + 0.1 * (i % 4)}"/>`;
  }
  return out;
}

const topRight = "M700 -40C900 120 1060 80 1200 200S1420 420 1600 380";
const topRightLow = "M860 -60C1000 160 1180 190 1300 330S1480 560 1620 600";
const bottomLeft = "M-60 640C120 700 260 860 420 900S700 1000 820 1090";
const bottomLeftHigh = "M-80 520C60 640 200 720 330 820S520 1000 600 1100";

const wallpaperSvg = `
<svg xmlns="http://www.w3.org/2000/svg" width="1536" height="1024" viewBox="0 0 1536 1024">
  <defs>
    <radialGradient id="field" cx="0.5" cy="0.45" r="0.75">
      <stop offset="0" stop-color="#0b1a14"/><stop offset="1" stop-color="#040a07"/>
    </radialGradient>
    <linearGradient id="green" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#3fe08a"/><stop offset="1" stop-color="#1f9e5c"/></linearGradient>
    <linearGradient id="cyan" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#4fd8e8"/><stop offset="1" stop-color="#1c8fa8"/></linearGradient>
    <filter id="blur60" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="60"/></filter>
    <filter id="blur24" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="24"/></filter>
    <filter id="blur6" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="6"/></filter>
    <pattern id="dots" width="32" height="32" patternUnits="userSpaceOnUse"><circle cx="16" cy="16" r="1" fill="#84efa8" fill-opacity="0.05"/></pattern>
  </defs>
  <rect width="1536" height="1024" fill="url(#field)"/>
  <rect width="1536" height="1024" fill="url(#dots)"/>
  ${ribbon(topRight, "url(#green)", 260, 60, 0.35)}
  ${ribbon(topRightLow, "url(#cyan)", 200, 60, 0.3)}
  ${ribbon(topRight, "#6ff0a0", 60, 24, 0.35)}
  ${ribbon(topRightLow, "#6fe4f0", 40, 24, 0.35)}
  ${ribbon(topRight, "#b8ffd2", 6, 6, 0.6)}
  ${ribbon(topRightLow, "#bff6ff", 4, 6, 0.5)}
  ${strands(topRight, "#9ff7c2", 9, 14)}
  ${strands(topRightLow, "#9ff0f7", 7, 12)}
  ${ribbon(bottomLeft, "url(#cyan)", 240, 60, 0.28)}
  ${ribbon(bottomLeftHigh, "url(#green)", 220, 60, 0.32)}
  ${ribbon(bottomLeft, "#6fe4f0", 44, 24, 0.3)}
  ${ribbon(bottomLeftHigh, "#6ff0a0", 54, 24, 0.32)}
  ${ribbon(bottomLeftHigh, "#b8ffd2", 5, 6, 0.55)}
  ${strands(bottomLeft, "#9ff0f7", 7, 12)}
  ${strands(bottomLeftHigh, "#9ff7c2", 8, 14)}
</svg>`;

const heroSvg = `
<svg xmlns="http://www.w3.org/2000/svg" width="1000" height="1000" viewBox="0 0 1000 1000">
  <defs>
    ${mintGradient("mint")}
    <radialGradient id="backdrop" cx="0.5" cy="0.48" r="0.62">
      <stop offset="0" stop-color="#0f2a1e"/><stop offset="0.55" stop-color="#07130e"/><stop offset="1" stop-color="#030806"/>
    </radialGradient>
    <linearGradient id="glass" x1="0" y1="0" x2="0.6" y2="1">
      <stop offset="0" stop-color="#9ff7c2" stop-opacity="0.32"/><stop offset="0.5" stop-color="#2f8f5c" stop-opacity="0.16"/><stop offset="1" stop-color="#0c2a1c" stop-opacity="0.5"/>
    </linearGradient>
    <linearGradient id="sheen" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#ffffff" stop-opacity="0.26"/><stop offset="1" stop-color="#ffffff" stop-opacity="0"/>
    </linearGradient>
    <filter id="halo" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="70"/></filter>
    <filter id="glow" x="-30%" y="-30%" width="160%" height="160%"><feGaussianBlur stdDeviation="14"/></filter>
  </defs>
  <rect width="1000" height="1000" fill="url(#backdrop)"/>
  <circle cx="500" cy="500" r="300" fill="#3fe08a" opacity="0.18" filter="url(#halo)"/>
  <g transform="translate(500 500) scale(3.6) translate(-80 -80)">
    <rect x="14" y="14" width="132" height="132" rx="33" fill="#84efa8" opacity="0.35" filter="url(#glow)"/>
    <rect x="14" y="14" width="132" height="132" rx="33" fill="#06120d"/>
    <rect x="14" y="14" width="132" height="132" rx="33" fill="url(#glass)"/>
    <rect x="14.4" y="14.4" width="131.2" height="131.2" rx="32.6" fill="none" stroke="#b8ffd2" stroke-opacity="0.55" stroke-width="0.8"/>
    <path d="M20 47a33 33 0 0 1 27-27h66a33 33 0 0 1 27 27c-30 12-90 12-120 0z" fill="url(#sheen)"/>
    <g filter="url(#glow)" opacity="0.9">${emblem("#84efa8", 12)}</g>
    ${emblem("url(#mint)", 11)}
  </g>
</svg>`;

async function render(browser, svg, width, height, path, options) {
  const page = await browser.newPage({ viewport: { width, height }, deviceScaleFactor: 1 });
  await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">${svg}</body></html>`);
  await page.screenshot({ path, clip: { x: 0, y: 0, width, height }, ...options });
  await page.close();
}

export async function makePictures(folder) {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--font-render-hinting=none"],
  });
  try {
    await render(browser, logoSvg, 160, 160, join(folder, "logo.png"), { type: "png", omitBackground: true });
    await render(browser, wallpaperSvg, 1536, 1024, join(folder, "gaming-wallpaper.jpg"), { type: "jpeg", quality: 86 });
    await render(browser, heroSvg, 1000, 1000, join(folder, "mirtal-hero.jpg"), { type: "jpeg", quality: 88 });
  } finally {
    await browser.close();
  }
  makeQr(join(folder, "phone-setup-qr.png"));
}

// Version 3 with the usual 4-module margin is 37 modules: 5 pixels each make 185.
export function makeQr(path) {
  execFileSync("qrencode", ["-t", "PNG", "-s", "5", "-m", "4", "-v", "3", "-l", "M", "--foreground=0B1410", "-o", path, phoneSetupAddress]);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await makePictures(resolve(process.argv[2] || resolve(here, "../../frontend")));
}
