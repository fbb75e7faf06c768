// The frame-generation passes and presenter on WebGL2 in Chromium (SwiftShader here).
import { test } from 'node:test';
import { runInPage } from '../../../testbed/browser.mjs';

test('frame generation and upscaling on WebGL2', (t) =>
  runInPage(t, new URL('./framegen.page.mjs', import.meta.url), { timeout: 120_000 }));
