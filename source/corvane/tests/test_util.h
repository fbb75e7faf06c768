// Shared helpers for the native tests: hex, vector files, random bytes.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "core/bytes.h"

namespace corvane::test {

inline Bytes from_hex(const std::string& h) {
  Bytes out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<u8>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

inline std::string to_hex(View v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (u8 b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A file from the shared test-vector folder.
inline nlohmann::json vectors(const std::string& name) {
  return nlohmann::json::parse(read_text(std::string(CORVANE_VECTORS) + "/" + name));
}

inline Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<u8>(rng());
  return b;
}

}  // namespace corvane::test
