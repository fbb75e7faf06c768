// The client's version and the digests of the files it checks before use. The
// page build writes this module with the digests of the files it built. In the
// sources they are null: the core modules then load unchecked (for tests of the
// sources), and the AV1 decoder, whose code is fetched and run, is not used at all.
export const VERSION = '0.1.0';
export const DEBUG = false;
export const WASM_SRI = null;
export const OPUS_SRI = null;
export const AV1_SRI = Object.freeze({ worker: null, simd: null, baseline: null });
