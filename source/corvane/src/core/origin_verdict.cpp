/*
 * Turns a failure's kind and code into a verdict number; HTTP statuses are judged alike for all
 * sockets, while two close codes also depend on the socket.
 */
#include "core/origin_verdict.h"

namespace corvane {

namespace {
Verdict close_verdict(Socket socket, u32 code) {
  switch (code) {
    case 1005: case 1006: case 1011: case 1012: case 1013: return Verdict::fallback;
    case 4400: case 4413: return Verdict::fix;
    // Only the host socket renews on 4401, and only the join socket falls back on 4404.
    case 4401: return socket == Socket::host ? Verdict::renew : Verdict::refusal;
    case 4404: return socket == Socket::join ? Verdict::fallback : Verdict::refusal;
    case 4408: case 4410: return Verdict::stop;
    case 4429: return Verdict::wait;
    default: return Verdict::refusal;
  }
}

Verdict http_verdict(u32 status) {
  if (status >= 500 && status <= 599) return Verdict::fallback;
  if (status == 429) return Verdict::wait;
  if (status == 400) return Verdict::fix;
  return Verdict::refusal;
}
}  // namespace

i32 origin_verdict(u32 socket, u32 kind, u32 code) {
  // The code is range-checked for every kind, even for those that then ignore it.
  if (socket > 2 || code > 65535) return fail(Code::malformed);
  switch (static_cast<FailureKind>(kind)) {
    case FailureKind::unreachable:
    case FailureKind::noName: return static_cast<i32>(Verdict::fallback);
    case FailureKind::http: return static_cast<i32>(http_verdict(code));
    case FailureKind::close: return static_cast<i32>(close_verdict(static_cast<Socket>(socket), code));
  }
  // Reached for a kind above 3, which matches no case.
  return fail(Code::malformed);
}

}  // namespace corvane
