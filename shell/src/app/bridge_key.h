// The per-run key that the page bridge scripts carry; every page call must carry it.
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace norvo {

// Four big-endian 32-bit words, each as five Z85 digits: 20 characters.
std::string z85_key(const std::array<uint8_t, 16>& bytes);

// A fresh key from the system's random source; stops the process when it has none.
std::string fresh_bridge_key();

}  // namespace norvo
