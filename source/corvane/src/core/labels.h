// The protocol's fixed byte strings. The computer uses the very same bytes;
// each has the length the protocol fixes, and no two are alike.
#pragma once
#include <cstddef>
#include <string_view>

#include "base/bytes.h"

namespace corvane::labels {

// Serves twice in pairing: it opens the transcript prefix and is also passed to signature_check.
inline constexpr std::string_view kPairTranscript = "norvo pair transcrpt";             // 20
// The pair1 and pair2 keys are derived from the same link secret, so the label alone keeps them
// apart. The pair3 key is expanded from a secret that exists only after pair2.
inline constexpr std::string_view kPair1Key = "norvo pair1 mackey";                     // 18
inline constexpr std::string_view kPair2Key = "norvo pair2 mackey";                     // 18
inline constexpr std::string_view kPair3Key = "norvo pair3 mackey";                     // 18
inline constexpr std::string_view kDeviceId = "norvo pair device id..";                 // 22
inline constexpr std::string_view kDeviceKey = "norvo pair device key..";               // 23
// pair_confirm expands send_key from this label and receive_key from the next, so swapping the two
// would reverse the directions.
inline constexpr std::string_view kRecordsToComputer = "norvo rec dev>pc";              // 16
inline constexpr std::string_view kRecordsToDevice = "norvo rec pc>dev";                // 16
inline constexpr std::string_view kSessionPrefix = "norvo session transcrpt";           // 23
inline constexpr std::string_view kHelloMac = "norvo hello mackey";                     // 18
inline constexpr std::string_view kWelcomeMac = "norvo welcome mackey";                 // 20
inline constexpr std::string_view kExtensions = "norvo welcome extensions sealed";      // 31
inline constexpr std::string_view kRotation = "norvo host key rotation sig..";          // 29
inline constexpr std::string_view kPairRendezvous = "norvo rendezvous pairing key";     // 28
inline constexpr std::string_view kDeviceRendezvous = "norvo rendezvous device key...";  // 30
inline constexpr std::string_view kKnock = "norvo knock knock v2.";                     // 21

// The View points at the label's own bytes without the closing NUL. For the constants above it
// stays valid for the whole run, because they are string literals.
inline View view(std::string_view s) { return View(reinterpret_cast<const u8*>(s.data()), s.size()); }

namespace detail {
// Compares each pair once. For 16 labels that is 16 * 15 / 2 = 120 comparisons, made at compile
// time by the static_assert below.
constexpr bool distinct(const std::string_view* all, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (all[i] == all[j]) return false;
  return true;
}
// A new label has to be entered here by hand: one left out is not compared with the others.
inline constexpr std::string_view kAll[] = {
    kPairTranscript, kPair1Key,  kPair2Key,  kPair3Key,       kDeviceId,         kDeviceKey,
    kRecordsToComputer, kRecordsToDevice, kSessionPrefix, kHelloMac, kWelcomeMac, kExtensions,
    kRotation,       kPairRendezvous, kDeviceRendezvous, kKnock};
}  // namespace detail

// size() leaves out the terminating NUL, so an edit that changes a label's length stops the build
// here.
static_assert(kPairTranscript.size() == 20);
static_assert(kPair1Key.size() == 18 && kPair2Key.size() == 18 && kPair3Key.size() == 18);
static_assert(kDeviceId.size() == 22);
static_assert(kDeviceKey.size() == 23);
static_assert(kRecordsToComputer.size() == 16 && kRecordsToDevice.size() == 16);
static_assert(kSessionPrefix.size() == 23);
static_assert(kHelloMac.size() == 18);
static_assert(kWelcomeMac.size() == 20);
static_assert(kExtensions.size() == 31);
static_assert(kRotation.size() == 29);
static_assert(kPairRendezvous.size() == 28);
static_assert(kDeviceRendezvous.size() == 30);
static_assert(kKnock.size() == 21);
static_assert(detail::distinct(detail::kAll, sizeof(detail::kAll) / sizeof(detail::kAll[0])));

}  // namespace corvane::labels
