// The session screen's own words: its status line and its toasts.

export const STATE_WORDS = Object.freeze({
  starting: 'Starting Norvo OS on your computer…',
  approved: 'Connecting…',
  connecting: 'Connecting…',
  handshake: 'Securing the connection…',
});

export const WORDS = Object.freeze({
  checking: 'Checking the code…',
  waiting: 'Waiting for the picture…',
  again: 'Connecting again…',
  reconnecting: 'Reconnecting…',
  notSaved: "This computer's pairing could not be saved.",
  noSound: 'This device cannot play sound now.',
  pasteFailed: "Paste with this device's keyboard (Ctrl+V) or allow clipboard access.",
  copied: 'Copied.',
  notCopied: "This device's clipboard could not be written.",
  filesFailed: 'The files could not be sent.',
  noFullScreen: 'This browser keeps the page in its window.',
  dropHint: 'Drop to send to the computer',
});
