// The computer's side of the wire protocol, for tests and the test computer.
// Nothing here goes into the page's module.
namespace corvane_host {}
