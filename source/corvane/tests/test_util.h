// Shared helpers for the native tests: hex, vector files, random bytes, the
// exports' output and hand-made vid shards.
#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "wasm/interface.h"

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

// The output of the last producing export, copied before the next call replaces it.
inline Bytes out_bytes() { return Bytes(qx_out_ptr(), qx_out_ptr() + qx_out_len()); }

// A vid shard payload as the computer sends it: the header (with the recovery
// count and unit length when flags has the repair bit, 2), then the body.
inline Bytes shard(u32 id, u16 index, u16 count, u8 flags, u64 capture = 0, Bytes body = {}, u16 recovery = 0,
                   u32 length = 0) {
  bool repair = flags & 2;
  Bytes s(repair ? 23 : 17);
  store_be32(s.data(), id);
  store_be16(s.data() + 4, index);
  store_be16(s.data() + 6, count);
  s[8] = flags;
  store_be64(s.data() + 9, capture);
  if (repair) {
    store_be16(s.data() + 17, recovery);
    store_be32(s.data() + 19, length);
  }
  append(s, body);
  return s;
}

}  // namespace corvane::test
