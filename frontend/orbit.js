"use strict";
// The sign-in hero: the logo in a slowly turning orbit of service tiles. It knows nothing of the
// controller or the back end; it draws while its canvas is shown and rests while it is not.
(() => {
  const canvas = document.getElementById("orbit");
  const context = canvas && canvas.getContext ? canvas.getContext("2d") : null;
  if (!context) return;
  const logo = document.getElementById("orbit-logo");

  const mint = (alpha) => `rgba(111, 232, 154, ${alpha})`;
  const white = "#ffffff";

  function roundedSquare(x, y, side, radius) {
    context.beginPath();
    context.moveTo(x + radius, y);
    context.arcTo(x + side, y, x + side, y + side, radius);
    context.arcTo(x + side, y + side, x, y + side, radius);
    context.arcTo(x, y + side, x, y, radius);
    context.arcTo(x, y, x + side, y, radius);
    context.closePath();
  }

  // A glyph draws in a unit box: at(u, v) maps a unit point to the canvas, box the box's side and
  // tile the tile's side (line widths are fractions of the tile).
  function polygon(g, points) {
    context.beginPath();
    for (const [u, v] of points) context.lineTo(...g.at(u, v));
    context.closePath();
    context.fill();
  }

  function polyline(g, points, width) {
    context.beginPath();
    for (const [u, v] of points) context.lineTo(...g.at(u, v));
    context.lineWidth = width * g.tile;
    context.stroke();
  }

  function circle(g, u, v, radius) {
    context.beginPath();
    context.arc(...g.at(u, v), radius, 0, 2 * Math.PI);
  }

  const satellites = [
    { ring: 0.34, start: 18, scale: 0.118, speed: 1, color: "#E50914",
      glyph: (g) => polygon(g, [[0.28, 0.18], [0.82, 0.5], [0.28, 0.82]]) },
    { ring: 0.34, start: 92, scale: 0.1, speed: 1, color: "#111111",
      glyph: (g) => {
        polyline(g, [[0.12, 0.18], [0.42, 0.48], [0.12, 0.82]], 0.09);
        polyline(g, [[0.88, 0.18], [0.52, 0.48], [0.88, 0.82]], 0.09);
      } },
    { ring: 0.34, start: 168, scale: 0.112, speed: 1, color: "#2AABEE",
      glyph: (g) => polygon(g, [[0.12, 0.48], [0.88, 0.18], [0.42, 0.86], [0.38, 0.58]]) },
    { ring: 0.34, start: 248, scale: 0.104, speed: 1, color: "#D62976",
      glyph: (g) => {
        roundedSquare(...g.at(0, 0), g.box, 0.28 * g.box);
        context.lineWidth = 0.08 * g.tile;
        context.stroke();
        circle(g, 0.5, 0.5, 0.18 * g.box);
        context.lineWidth = 0.07 * g.tile;
        context.stroke();
        circle(g, 0.78, 0.22, 0.035 * g.tile);
        context.fill();
      } },
    { ring: 0.47, start: 48, scale: 0.092, speed: 0.72, color: "#E50914",
      glyph: (g) => {
        context.lineCap = "square";
        polyline(g, [[0.18, 0.86], [0.18, 0.14], [0.46, 0.14], [0.82, 0.86], [0.82, 0.14]], 0.1);
      } },
    { ring: 0.47, start: 128, scale: 0.108, speed: 0.72, color: "#5865F2",
      glyph: (g) => {
        circle(g, 0.34, 0.48, 0.08 * g.box);
        context.fill();
        circle(g, 0.66, 0.48, 0.08 * g.box);
        context.fill();
        context.beginPath();
        context.moveTo(...g.at(0.22, 0.28));
        context.quadraticCurveTo(...g.at(0.5, 0.08), ...g.at(0.78, 0.28));
        context.lineWidth = 0.07 * g.tile;
        context.stroke();
      } },
    { ring: 0.47, start: 208, scale: 0.1, speed: 0.72, color: "#25D366",
      glyph: (g) => {
        circle(g, 0.5, 0.42, 0.28 * g.box);
        context.lineWidth = 0.07 * g.tile;
        context.stroke();
        polygon(g, [[0.28, 0.62], [0.22, 0.86], [0.48, 0.68]]);
      } },
    { ring: 0.47, start: 300, scale: 0.096, speed: 0.72, color: "#0077FF",
      glyph: (g) => polygon(g, [[0.12, 0.28], [0.32, 0.28], [0.46, 0.58], [0.58, 0.28], [0.88, 0.28], [0.58, 0.78], [0.42, 0.78]]) },
  ];

  function drawSatellite(satellite, cx, cy, tile) {
    const left = cx - tile / 2;
    const top = cy - tile / 2;
    const radius = 0.28 * tile;
    roundedSquare(left, top + 2, tile, radius);
    context.fillStyle = "rgba(14, 26, 21, 0.8)";
    context.fill();
    roundedSquare(left, top, tile, radius);
    context.fillStyle = satellite.color;
    context.fill();
    context.lineWidth = 1;
    context.strokeStyle = "rgba(255, 255, 255, 0.12)";
    context.stroke();

    const inset = 0.22 * tile;
    const box = tile - 2 * inset;
    const g = { box, tile, at: (u, v) => [left + inset + u * box, top + inset + v * box] };
    context.save();
    context.fillStyle = white;
    context.strokeStyle = white;
    context.lineCap = "round";
    satellite.glyph(g);
    context.restore();
  }

  const fraction = (x) => x - Math.floor(x);
  const wave = (t, period) => 0.5 - 0.5 * Math.cos((2 * Math.PI * t) / period);
  const radians = (degrees) => (degrees * Math.PI) / 180;

  function ring(c, radius, color) {
    context.beginPath();
    context.arc(c, c, radius, 0, 2 * Math.PI);
    context.strokeStyle = color;
    context.stroke();
  }

  function frame(now) {
    requestAnimationFrame(frame);
    if (canvas.getClientRects().length === 0) return;

    const size = canvas.clientWidth;
    const ratio = window.devicePixelRatio || 1;
    const pixels = Math.round(size * ratio);
    if (canvas.width !== pixels || canvas.height !== pixels) {
      canvas.width = pixels;
      canvas.height = pixels;
    }
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, size, size);

    const c = size / 2;
    const spin = 360 * fraction(now / 32000);
    const counter = 360 - 360 * fraction(now / 48000);
    const pulse = 0.96 + 0.09 * wave(now, 7600);
    const bob = wave(now, 5200);

    const glowRadius = 0.4 * size * pulse;
    const glow = context.createRadialGradient(c, c, 0, c, c, glowRadius);
    glow.addColorStop(0, mint(0.16));
    glow.addColorStop(1, mint(0));
    context.beginPath();
    context.arc(c, c, glowRadius, 0, 2 * Math.PI);
    context.fillStyle = glow;
    context.fill();

    context.lineWidth = 1;
    ring(c, 0.34 * size, mint(0.18));
    ring(c, 0.47 * size, mint(0.1));

    context.save();
    context.translate(c, c);
    context.rotate(radians(counter));
    context.setLineDash([2, 6]);
    ring(0, 0.41 * size, "rgba(255, 255, 255, 0.06)");
    context.restore();

    for (const satellite of satellites) {
      const angle = radians(satellite.start + spin * satellite.speed);
      const lift = 5 * Math.sin(Math.PI * (bob + satellite.start / 40));
      const x = c + Math.cos(angle) * size * satellite.ring;
      const y = c + Math.sin(angle) * size * satellite.ring * 0.92 + lift;
      drawSatellite(satellite, x, y, size * satellite.scale);
    }

    if (logo) logo.style.transform = `scale(${pulse.toFixed(4)})`;
  }

  requestAnimationFrame(frame);
})();
