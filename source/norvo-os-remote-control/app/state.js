// The page's one state for its life. Start-up sets it once; the screens read it
// and replace single fields (device, settings, refreshHz).
export const page = {
  /** The page's own folder (where app.js lies), set by the entry module. */
  root: null,
  /** { core, store, createPeer, device, settings, refreshHz }, set by start-up. */
  state: null,
  /** The one Screens: the live session screen and every move away from it. */
  screens: null,
  /** The link the page was opened with (or handed before the device was named), used once. */
  openedLink: null,
  /** Opens a session screen: { host } for a stored computer, { link } for a pairing. Set by start-up. */
  openSession: null,
};
