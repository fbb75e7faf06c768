// Scripted faults of the computer's video stream: broken units (their bytes
// overwritten, so a decoder refuses them), a stall (no unit leaves for a
// while, the encoder runs on), and a switch to another codec in mid-stream (a
// new `video.started` and a fresh encoder, as a computer does when it adapts).
//
//   await computer.fault({ broken: 2 })       // the next two units go out broken
//   await computer.fault({ stallMs: 1500 })   // nothing for 1.5 s
//   await computer.fault({ switchTo: 'vp8' }) // restart the stream in VP8
export class StreamFaults {
  broken = 0;
  stallUntil = 0;
  counts = { broken: 0, stalled: 0, switches: 0 };

  script({ broken = 0, stallMs = 0 } = {}) {
    this.broken += Math.max(0, broken | 0);
    if (stallMs > 0) this.stallUntil = performance.now() + stallMs;
  }

  /** The bytes of a unit as they leave, or null when it does not leave at all. */
  unit(bytes) {
    if (performance.now() < this.stallUntil) {
      this.counts.stalled++;
      return null;
    }
    if (this.broken > 0) {
      this.broken--;
      this.counts.broken++;
      return new Uint8Array(bytes.length).fill(0xff);
    }
    return bytes;
  }
}

/** Applies a fault to every live link: the stream's own faults, or a codec switch through the link's last view. */
export function applyFault(links, fault = {}) {
  return links.map((link) => {
    link.faults ??= new StreamFaults();
    link.faults.script(fault);
    if (fault.switchTo && link.view) {
      link.faults.counts.switches++;
      link.startVideo({ ...link.view, codecs: [fault.switchTo] }).catch(() => {});
    }
    return { peer: link.peer, ...link.faults.counts };
  });
}
