// Test module export for timing the video erasure code from node: the
// module has no clock, so the caller times one call that decodes `rounds`
// times with m data shards lost.
#include <vector>

#include "core/rs16.h"
#include "wasm/export.h"

using namespace corvane;

QX_EXPORT(qh_rs16_decode_rounds) i32 qh_rs16_decode_rounds(u32 k, u32 m, u32 bytes, u32 rounds) {
  Bytes data(std::size_t{k} * bytes);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 31 + 7);
  Bytes rec;
  Status st = rs16::encode(data, k, m, bytes, rec);
  if (!st.ok() || m > k) return fail(Code::malformed);
  std::vector<rs16::Shard> shards(k + m);
  for (u32 i = 0; i < k; ++i) shards[i] = {data.data() + std::size_t{i} * bytes, bytes, true};
  for (u32 j = 0; j < m; ++j) shards[k + j] = {rec.data() + std::size_t{j} * bytes, bytes, true};
  for (u32 i = 0; i < m; ++i) shards[(i * 7919u) % k].present = false;
  Bytes out;
  for (u32 r = 0; r < rounds; ++r)
    if (!rs16::restore(k, m, shards.data(), bytes, out).ok() || out != data) return fail(Code::malformed);
  return 0;
}
