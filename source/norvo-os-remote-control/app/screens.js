// Every screen but the session's: naming the device, the paired computers, pairing
// from a link (typed, pasted or scanned) and the settings. A screen keeps no
// state beyond its elements: it reads the page state when built and writes
// through the store, taking the store's answer into the page state.
import { SETTINGS, normalizeSettings, rendezvousOrigin, resolutionSetting } from '../store.js';
import { applyLook } from '../look/appearance.js';
import { VERSION } from '../version.js';
import { page } from './state.js';
import { clip, defaultDeviceName, invoke, isApp, isTouchDevice, platformName } from './platform.js';
import { h } from './dom.js';
import { trace, traceAs } from '../shared/trace.js';
import { brandLine, column, failureCard, fingerprintForm, lastUsed, linkFrom, errorText, TITLE } from './ui.js';

export { linkFrom, lastUsed, fingerprintForm, brandLine, toast, toastText, confirmPairing, TOAST_MS, TOAST_MAX, TOAST_CHARS } from './ui.js';
export { applyLook } from '../look/appearance.js';

const NOT_A_LINK = 'This is not a Norvo OS pairing link.';
const NO_PASTE = 'Paste the link into the field.';
const NO_CAMERA = 'The camera could not be opened.';
const BAD_SERVICE = 'The connection service must be an https address.';
const BAD_SIZE = 'A size is a width x height, from 320 x 240 to 7680 x 4320.';
const HOW_TO_PAIR = 'On the computer, open Norvo OS, then Settings > This computer > Remote control > Pair a device';
const SCAN_EVERY_MS = 200;

const main = (doc) => doc.getElementById('app');

/** [Command] Makes the elements the whole content of the page's main element; a running camera scan ends first. */
export function show(...elements) {
  endScan();
  const doc = globalThis.document;
  doc.body.classList.remove('in-session');
  main(doc).replaceChildren(...elements.flat());
}

const screen = (name, ...children) => {
  const el = column(...children);
  el.dataset.screen = name;
  return el;
};
const button = (kind, text, onclick, attrs = {}) => h('button', { type: 'button', class: kind, text, onclick, ...attrs });
// A label of its own for each control, so that the control's name is the label's text alone.
let controls = 0;
const labelled = (text, control) => {
  control.id ||= `control-${++controls}`;
  return h('div', { class: 'field' }, h('label', { for: control.id, text }), control);
};
const problemLine = () => h('p', { class: 'problem', role: 'alert' });
const onEnter = (field, fn) =>
  field.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) {
      e.preventDefault();
      fn();
    }
  });

// ---- first run ---------------------------------------------------------------

/** [Command] The first-run screen: names the device, then runs next. */
export function firstRun(next) {
  const field = h('input', { type: 'text', maxLength: 64, autocomplete: 'off', spellcheck: 'false', value: defaultDeviceName() });
  const go = button('primary', 'Continue', async () => {
    if (go.disabled) return;
    go.disabled = true;
    try {
      page.state.device = await page.state.store.setDevice({ name: field.value, platform: platformName() });
    } catch (e) {
      go.disabled = false;
      field.setCustomValidity(errorText(e));
      field.reportValidity();
      return;
    }
    next();
  });
  field.addEventListener('input', () => field.setCustomValidity(''));
  onEnter(field, () => go.click());
  show(
    screen(
      'first-run',
      brandLine('Control Norvo OS from this device'),
      h(
        'section',
        { class: 'card' },
        h('h2', { text: 'Name this device' }),
        h('p', { text: 'Norvo OS shows this name in its list of paired devices.' }),
        labelled('Device name', field),
        h('div', { class: 'row end' }, go),
      ),
    ),
  );
  field.focus();
}

// ---- computers ---------------------------------------------------------------

/** [Pure] The faint line of a computer's card. */
export function usedLine(host, now = Date.now(), dateText = undefined) {
  let line = `Last used ${lastUsed(host.lastSeen || host.pairedAt, now, dateText)}`;
  if (host.lastPath) line += ` · ${host.lastPath === 'relay' ? 'relayed' : 'direct'}`;
  if (host.scope === 'view') line += ' · view only';
  return line;
}

function hostCard(host) {
  const forget = button('ghost compact', 'Forget', async () => {
    if (!globalThis.confirm(`Forget ${host.hostName}? This device will need a new code to connect again.`)) return;
    try {
      await page.state.store.forgetHost(host.roomId);
    } finally {
      // the list as the store now has it, also when the delete failed
      await computers();
    }
  });
  return h(
    'section',
    { class: 'card', 'data-room': host.roomId },
    h(
      'div',
      { class: 'row' },
      h(
        'div',
        { class: 'stack grow' },
        h('div', { class: 'name', text: host.hostName }),
        h('div', { class: 'fingerprint', text: fingerprintForm(host.fingerprint) }),
        h('div', { class: 'faint', text: usedLine(host) }),
      ),
      button('primary', 'Connect', () => page.screens.go(() => page.openSession({ host, attempt: 0 }))),
    ),
    h('div', { class: 'row end' }, forget),
  );
}

/** [Command] The list of paired computers, the most recently used first. Answers once the list shows. */
export async function computers() {
  const list = h('div', { hidden: true });
  show(
    screen(
      'computers',
      brandLine(page.state.device?.name ?? ''),
      h(
        'div',
        { class: 'row' },
        h('h2', { class: 'grow', text: 'Computers' }),
        button('secondary compact', 'Pair a computer', () => pair()),
        button('ghost compact', 'Settings', () => settingsScreen()),
      ),
      list,
    ),
  );
  let hosts;
  try {
    hosts = await page.state.store.hosts();
  } catch (e) {
    list.replaceWith(failureCard(null, errorText(e)));
    return;
  }
  list.replaceWith(
    ...(hosts.length > 0
      ? hosts.map(hostCard)
      : [
          h(
            'section',
            { class: 'card', 'data-empty': '' },
            h('h2', { text: 'No computer paired yet' }),
            h('p', { text: `${HOW_TO_PAIR}, and scan the code with this device's camera, or open its link here.` }),
          ),
        ]),
  );
}

// ---- pairing -----------------------------------------------------------------

/** [Query] The system part of the platform word. */
const systemWord = (scope) => platformName(scope).split('-')[1];
const appScanner = (scope) => isApp(scope) && (systemWord(scope) === 'android' || systemWord(scope) === 'ios');

/** [Query] Whether this page can scan a code: a barcode detector, or the app's own scanner. */
export const scanPossible = (scope = globalThis) => typeof scope.BarcodeDetector === 'function' || appScanner(scope);

/** [Command] Opens the session screen of a link at once; without one, the pairing screen. */
export function pair(link = null) {
  if (link) {
    page.openSession({ link });
    return;
  }
  const field = h('input', { type: 'url', placeholder: 'https://…/#…', autocomplete: 'off', spellcheck: 'false', autocapitalize: 'off' });
  const problem = problemLine();
  const use = (text) => {
    const found = linkFrom(text);
    if (!found) {
      problem.textContent = NOT_A_LINK;
      return;
    }
    page.screens.go(() => pair(found), found);
  };
  const buttons = [];
  if (scanPossible()) {
    buttons.push(
      button('secondary', 'Scan the code', async () => {
        problem.textContent = '';
        try {
          const text = await scanCode();
          if (text) use(text);
        } catch {
          if (field.isConnected) problem.textContent = NO_CAMERA;
        }
      }),
    );
  }
  if (clip.usable) {
    buttons.push(
      button('secondary', 'Paste', async () => {
        let text;
        try {
          text = await clip.read();
        } catch {
          problem.textContent = NO_PASTE;
          return;
        }
        field.value = String(text ?? '');
        use(field.value);
      }),
    );
  }
  buttons.push(button('primary', 'Pair', () => use(field.value)));
  field.addEventListener('input', () => {
    problem.textContent = '';
  });
  onEnter(field, () => use(field.value));
  show(
    screen(
      'pair',
      brandLine('Pair a computer'),
      h(
        'section',
        { class: 'card' },
        h('p', { text: `${HOW_TO_PAIR}. Scan the code with this device's camera, or copy its link and paste it here. A code works once, for two minutes.` }),
        labelled('Pairing link', field),
        problem,
        h('div', { class: 'row end' }, ...buttons),
      ),
      h('div', { class: 'row' }, button('ghost compact', 'Back', () => computers())),
    ),
  );
  field.focus();
}

// ---- scanning ----------------------------------------------------------------

let scanning = null;

/** [Command] Ends a running camera scan with no text: its camera stops, its card goes. */
export function endScan() {
  scanning?.(null);
}

/**
 * [Command] Scans a pairing code: the app's own scanner on Android and iOS, else
 * the camera and the page's barcode detector. Answers the text, or null.
 */
export async function scanCode(scope = globalThis) {
  if (appScanner(scope)) {
    const answer = await invoke(scope, 'plugin:barcode-scanner|scan', { formats: ['QR_CODE'], windowed: false });
    return typeof answer?.content === 'string' ? answer.content : null;
  }
  if (typeof scope.BarcodeDetector !== 'function') return null;
  endScan();
  const detector = new scope.BarcodeDetector({ formats: ['qr_code'] });
  const stream = await scope.navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' }, audio: false });
  const doc = scope.document;
  const video = h('video', { class: 'scan-video', playsInline: true, muted: true, autoplay: true });
  video.srcObject = stream;
  return new Promise((resolve) => {
    let timer = null;
    let done = false;
    const finish = (text) => {
      if (done) return;
      done = true;
      if (scanning === finish) scanning = null;
      scope.clearTimeout(timer);
      video.removeEventListener('loadeddata', read);
      for (const track of stream.getTracks()) track.stop();
      video.srcObject = null;
      card.remove();
      resolve(text);
    };
    let seen = false;
    const read = async () => {
      timer = null;
      if (done) return;
      if (!seen && card.isConnected) {
        // the card goes under the pairing card, below the fold of a short window
        seen = true;
        card.scrollIntoView?.({ block: 'nearest' });
      }
      if (!card.isConnected) {
        // the screen under it was replaced without a word
        finish(null);
        return;
      }
      try {
        for (const code of await detector.detect(video)) {
          const link = linkFrom(code.rawValue);
          if (link) {
            finish(link);
            return;
          }
        }
      } catch (e) {
        // a failed read is ignored; the next one runs
        trace('scan: a read failed', e);
      }
      if (!done) timer = scope.setTimeout(read, SCAN_EVERY_MS);
    };
    const card = column(h('section', { class: 'card', 'data-scan': '' }, video, h('div', { class: 'row end' }, button('secondary', 'Cancel', () => finish(null)))));
    scanning = finish;
    main(doc).append(card);
    if (video.readyState >= 2) void read();
    else video.addEventListener('loadeddata', read, { once: true });
    // a picture that does not play yet still gets its reads at its first data
    video.play?.().catch(traceAs('scan: camera picture not played'));
  });
}

// ---- settings ----------------------------------------------------------------

// A setting's choices in the store's order, each with its words.
const choicesOf = (field, label) => SETTINGS[field].values.map((v) => [v, typeof label === 'function' ? label(v) : label[v]]);
const THEME_CHOICES = choicesOf('theme', { follow: 'Follow Norvo OS', dark: 'Dark', deep: 'Deep dark', light: 'Light', system: 'Match system' });
const GLASS_CHOICES = choicesOf('glass', { on: 'On', reduced: 'Reduced', off: 'Off' });
const POINTER_CHOICES = choicesOf('pointerMode', { direct: 'Direct: the finger is the pointer', trackpad: 'Trackpad: the finger moves a cursor' });
const FRAME_RATE_CHOICES = choicesOf('frameRate', (r) => (r === 'auto' ? "Auto: this screen's rate" : `Up to ${r} frames a second`));
const FRAME_GEN_CHOICES = choicesOf('frameGen', { off: 'Off', auto: 'Auto: when this screen is faster than the picture', on: 'On' });
const RESOLUTION_CHOICES = [
  ['auto', 'Auto: this screen, 1080p at least'],
  ['1920x1080', '1920 x 1080 (1080p)'],
  ['2560x1440', '2560 x 1440'],
  ['3840x2160', '3840 x 2160 (4K)'],
  ['7680x4320', '7680 x 4320 (8K)'],
  ['other', 'Other size…'],
];
const PREFER_CHOICES = choicesOf('prefer', {
  auto: 'Auto: the computer adapts to the network',
  quality: 'Quality: the full size, half the frame rate',
  performance: 'Performance: the full frame rate, half the pixels',
});
const UPSCALING_CHOICES = choicesOf('upscaling', { auto: 'Auto: sharper when the picture is smaller', off: 'Off' });
const CREDITS =
  'Text in Geist, under the SIL Open Font License 1.1; symbols drawn for this client. ' +
  "The wire core's cryptography (X25519, HQC-5, ChaCha20-Poly1305, SHA-2 and SHA-3) is its own code; its sound build uses libopus, under the BSD 3-clause licence.";

// Which write of the settings screen is the latest: only its answer replaces the page state.
let settingsWrites = 0;

/** [Command] One setting chosen: applied at once to the page state and the look, then written. Answers the write. */
export function chooseSetting(field, value) {
  page.state.settings = normalizeSettings({ ...page.state.settings, [field]: value });
  applyLook(page.state.settings);
  const mine = ++settingsWrites;
  return page.state.store.setSettings({ [field]: value }).then((stored) => {
    if (mine === settingsWrites) page.state.settings = stored;
    return stored;
  });
}

const selectOf = (choices, value, onchange) => {
  const select = h('select', {}, ...choices.map(([v, label]) => h('option', { value: v, text: label })));
  select.value = value;
  select.addEventListener('change', () => onchange(select.value));
  return select;
};
const note = (text) => h('p', { class: 'soft', text });
// The change holds on this page at once; a failed write of it is not reported.
const storeSetting = (field, value) => void chooseSetting(field, value).catch(traceAs('settings: a change not stored'));

function settingSelect(text, field, choices) {
  return labelled(text, selectOf(choices, page.state.settings[field], (v) => storeSetting(field, v)));
}

function settingCheck(text, field) {
  const box = h('input', { type: 'checkbox', checked: page.state.settings[field] === true });
  box.addEventListener('change', () => storeSetting(field, box.checked));
  return h('label', { class: 'check' }, box, text);
}

function resolutionControls() {
  const stored = page.state.settings.resolution;
  const listed = RESOLUTION_CHOICES.some(([v]) => v === stored && v !== 'other');
  const field = h('input', { type: 'text', placeholder: 'Width x height', 'aria-label': 'Other size', autocomplete: 'off', spellcheck: 'false', hidden: listed });
  field.value = listed ? '' : stored;
  const problem = problemLine();
  const select = selectOf(RESOLUTION_CHOICES, listed ? stored : 'other', (v) => {
    problem.textContent = '';
    if (v === 'other') {
      field.hidden = false;
      field.focus();
      return;
    }
    field.hidden = true;
    field.value = '';
    storeSetting('resolution', v);
  });
  field.addEventListener('change', () => {
    const size = resolutionSetting(field.value);
    if (size == null) {
      problem.textContent = BAD_SIZE;
      return;
    }
    problem.textContent = '';
    field.value = size === 'auto' ? '' : size;
    storeSetting('resolution', size);
  });
  return [labelled('Resolution', select), field, problem, note('The computer sends at most this; a smaller screen there sends its own size.')];
}

function deviceCard() {
  const app = isApp();
  const name = h('input', { type: 'text', maxLength: 64, autocomplete: 'off', spellcheck: 'false', value: page.state.device?.name ?? '' });
  const service = app
    ? h('input', { type: 'url', placeholder: "Each computer's own", autocomplete: 'off', spellcheck: 'false', value: page.state.settings.rendezvous })
    : null;
  const problem = problemLine();
  const save = button('secondary', 'Save', async () => {
    problem.classList.remove('ok');
    problem.textContent = '';
    const origin = service ? service.value.trim() : '';
    if (origin !== '' && rendezvousOrigin(origin) == null) {
      problem.textContent = BAD_SERVICE;
      return;
    }
    save.disabled = true;
    try {
      page.state.device = await page.state.store.setDevice({ name: name.value, platform: platformName() });
      name.value = page.state.device.name;
      if (service) await chooseSetting('rendezvous', origin);
      problem.classList.add('ok');
      problem.textContent = 'Saved.';
    } catch (e) {
      problem.textContent = errorText(e);
    } finally {
      save.disabled = false;
    }
  });
  return h(
    'section',
    { class: 'card', 'data-card': 'device' },
    h('h2', { text: 'This device' }),
    labelled('Device name', name),
    service ? labelled('Connection service (advanced)', service) : null,
    service ? note("Used for every computer in place of its own service; leave empty to use each computer's own. A self-hosted service is an https address.") : null,
    problem,
    h('div', { class: 'row end' }, save),
  );
}

/** [Command] The settings screen. */
export function settingsScreen() {
  const protocol = page.state.core?.version?.protocol;
  show(
    screen(
      'settings',
      brandLine('Settings'),
      h('section', { class: 'card', 'data-card': 'appearance' }, h('h2', { text: 'Appearance' }), settingSelect('Theme', 'theme', THEME_CHOICES), settingSelect('Glass', 'glass', GLASS_CHOICES)),
      h(
        'section',
        { class: 'card', 'data-card': 'session' },
        h('h2', { text: 'Session' }),
        settingCheck('Sync clipboard', 'syncClipboard'),
        note("The computer's copied text comes to this device while a session runs. This device's text goes to the computer only when you paste."),
        isTouchDevice() ? settingSelect('Touch', 'pointerMode', POINTER_CHOICES) : null,
        settingSelect('Frame rate', 'frameRate', FRAME_RATE_CHOICES),
        settingSelect('Frame generation', 'frameGen', FRAME_GEN_CHOICES),
        note('Draws a picture between each two the computer sends (60 look like 120), one screen frame later.'),
        ...resolutionControls(),
        settingSelect('Picture', 'prefer', PREFER_CHOICES),
        note('What gives way when the computer sends the picture, from the next session on.'),
        settingSelect('Upscaling', 'upscaling', UPSCALING_CHOICES),
        note('A picture smaller than its place on this screen is drawn there with a sharper filter, from the next session on (more graphics memory while it does).'),
        settingCheck('Show connection details', 'stats'),
      ),
      deviceCard(),
      h(
        'section',
        { class: 'card', 'data-card': 'about' },
        h('h2', { text: 'About' }),
        h('p', {
          text: `${TITLE} ${VERSION} (protocol ${protocol ?? '?'}). Sessions are end-to-end encrypted with a post-quantum key exchange (X25519 + HQC-5) and ChaCha20-Poly1305.`,
        }),
        h('p', { class: 'faint', text: CREDITS }),
      ),
      h('div', { class: 'row' }, button('ghost compact', 'Back', () => computers())),
    ),
  );
}
