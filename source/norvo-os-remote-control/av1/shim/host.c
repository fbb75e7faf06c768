// What the C library would otherwise import from its host, beyond the runtime
// shared with the wire core. Nothing here writes to a stream (the decoder's
// log goes to the shim), so the stream calls refuse; no header is included,
// so these definitions stand in for the library's imported declarations.
typedef unsigned long size_t;
typedef long long int64_t;

enum { NOT_SUPPORTED = 58 };  // the host's ENOTSUP

size_t emscripten_get_heap_max(void) { return 2147483648u; }

int __wasi_fd_write(int fd, const void *iovs, size_t count, size_t *written) {
  (void)fd, (void)iovs, (void)count;
  *written = 0;
  return NOT_SUPPORTED;
}
int __wasi_fd_close(int fd) {
  (void)fd;
  return NOT_SUPPORTED;
}
int __wasi_fd_seek(int fd, int64_t offset, int whence, int64_t *to) {
  (void)fd, (void)offset, (void)whence, (void)to;
  return NOT_SUPPORTED;
}
