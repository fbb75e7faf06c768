// The one form of every digest the page checks a file against.

/** [Pure] A digest text: "sha384-" and the standard base64 of the digest's bytes. */
export function digestText(digest) {
  let s = '';
  for (const b of new Uint8Array(digest)) s += String.fromCharCode(b);
  return `sha384-${btoa(s)}`;
}
