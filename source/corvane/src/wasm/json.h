// The JSON answers of the exports: the views of a pairing link, a host blob
// and a pairing offer, without their secrets.
#pragma once
#include <string>

#include "base/bytes.h"
#include "core/host_blob.h"
#include "core/pairing.h"
#include "core/pairing_link.h"

namespace corvane {

// A JSON string of UTF-8 text: quotation mark and backslash escaped with a
// backslash, U+0000..U+001F as \u00xx, everything else (U+007F, "/", non-ASCII)
// as it stands.
std::string json_string(View text);

std::string link_info_json(const PairingLink& link);
std::string host_info_json(const StoredComputer& c);
// What the person confirms: the computer's name, scope and fingerprint.
std::string pairing_offer_json(const Pairing& p);

}  // namespace corvane
