// The client's version and the digests of the files it checks before use. The
// page build writes this module with the digests of the files it built; in the
// sources they are null, which means "not checked".
export const VERSION = '0.1.0';
export const DEBUG = false;
export const WASM_SRI = null;
export const OPUS_SRI = null;
export const AV1_SRI = Object.freeze({ worker: null, simd: null, baseline: null });
