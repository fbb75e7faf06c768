// What the carrier's state means for a dial or a live session: "failed" and
// "closed" end it at once, "disconnected" only when the carrier is not
// "connected" again within the grace.
import { timerSlot } from '../shared/helpers.js';

/**
 * [Command] A watch of one carrier: state(word) takes each state the peer
 * reports, and end(code) is called with codes.failed, codes.closed, or
 * codes.disconnected once a "disconnected" outlasts graceMs. stop() ends the
 * grace; the caller stops calling state() once it has ended.
 */
export function carrierWatch({ timers, graceMs, codes, end }) {
  const grace = timerSlot(timers);
  return {
    state(state) {
      if (state === 'failed') end(codes.failed);
      else if (state === 'closed') end(codes.closed);
      else if (state === 'disconnected') {
        if (!grace.active) grace.start(() => end(codes.disconnected), graceMs);
      } else if (state === 'connected') grace.stop();
    },
    stop: () => grace.stop(),
  };
}
