// The base of every protocol object the export layer keeps between calls.
#pragma once

namespace corvane {

// Object kinds. Numbers are internal; an export only learns "right kind or not".
enum class Kind : int {
  Pairing = 0,
  PairedHost = 1,
  Session = 2,
  Records = 3,
  Rendezvous = 4,
  InputBatch = 5,
  Reassembler = 6,
  AvcConverter = 7,
  OpusDecoder = 8,
  OpusEncoder = 9,
  // Objects that only the test peer's module makes.
  HostSide = 100,
};

// Every object wipes its own secrets in its destructor.
struct Object {
  virtual ~Object() = default;
  virtual Kind kind() const = 0;
};

}  // namespace corvane
