// A solid block of one colour at a fixed place of the synthetic desktop, drawn
// over everything else, so a device's picture can be checked pixel by pixel.
// Its place is a share of the desktop's size, so it holds at every stream size.
export const MARKER = Object.freeze({ x: 0.8, y: 0.42, width: 0.12, height: 0.16, rgb: Object.freeze([240, 120, 16]) });

export function drawMarker(ctx, w, h) {
  ctx.fillStyle = `rgb(${MARKER.rgb.join(',')})`;
  ctx.fillRect(Math.round(MARKER.x * w), Math.round(MARKER.y * h), Math.round(MARKER.width * w), Math.round(MARKER.height * h));
}

/** The marker's centre in a picture of width × height. */
export const markerCentre = (w, h) => [Math.round((MARKER.x + MARKER.width / 2) * w), Math.round((MARKER.y + MARKER.height / 2) * h)];
