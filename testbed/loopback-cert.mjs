// A certificate of this run for the loopback service over TLS: made fresh with openssl at
// start, for 127.0.0.1 and localhost only, valid a day. Nothing trusts it unless told to:
// the desktop program only when its test setting names the certificate's file.
//
//   const cert = await makeLoopbackCertificate();
//   startRendezvous({ tls: cert });   // cert.key, cert.cert (PEM text)
//   cert.file                         // the certificate's file, for the program
//   cert.remove()
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, unlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** The desktop program's test setting: the file of a certificate it trusts for loopback hosts. */
export const TRUST_SETTING = 'NORVO_SHELL_TEST_TRUST_CERT';

function openssl(args) {
  return new Promise((resolve, reject) => {
    execFile('openssl', args, { timeout: 30_000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`openssl could not make the loopback certificate: ${String(stderr).trim() || error.message}`));
      else resolve(stdout);
    });
  });
}

/** { key, cert (PEM text), file (the certificate's path), dir, remove() }. The key never stays on disk. */
export async function makeLoopbackCertificate() {
  // a folder of this user's only
  const dir = mkdtempSync(join(tmpdir(), 'norvo-loopback-'));
  const keyFile = join(dir, 'key.pem');
  const file = join(dir, 'loopback.pem');
  const remove = () => rmSync(dir, { recursive: true, force: true });
  try {
    await openssl([
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', keyFile, '-out', file, '-days', '1', '-subj', '/CN=127.0.0.1',
      '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
      '-addext', 'basicConstraints=critical,CA:FALSE',
      '-addext', 'extendedKeyUsage=serverAuth',
    ]);
    const key = readFileSync(keyFile, 'utf8');
    unlinkSync(keyFile);
    return { key, cert: readFileSync(file, 'utf8'), file, dir, remove };
  } catch (e) {
    remove();
    throw e;
  }
}
