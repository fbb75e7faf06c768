// Test module export for timing the video erasure code from node: the
// module has no clock, so the caller times one call that decodes `rounds`
// times with m data shards lost.
#include <vector>

#include "core/rs16.h"
#include "repair_shapes.h"
#include "wasm/export.h"
#include "wasm/registry.h"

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

// The repair shapes of repair_shapes.h for the node benchmark: shape 0 is a
// real key unit, the others the candidates for the worst shape. Each call
// names the shape in the output and answers what arrived for it per unit.
namespace {
const std::vector<corvane_host::RepairShape>& repair_shapes() {
  static const auto* shapes = new std::vector<corvane_host::RepairShape>(corvane_host::bench_shapes());
  return *shapes;
}
}  // namespace

QX_EXPORT(qh_repair_shape_count) i32 qh_repair_shape_count() { return static_cast<i32>(repair_shapes().size()); }

QX_EXPORT(qh_repair_shape) i32 qh_repair_shape(u32 i) {
  const auto& shapes = repair_shapes();
  if (i >= shapes.size()) return fail(Code::order);
  output().replace(Bytes(shapes[i].name.begin(), shapes[i].name.end()));
  return static_cast<i32>(shapes[i].received);
}

QX_EXPORT(qh_repair_rounds) i32 qh_repair_rounds(u32 i, u32 rounds) {
  const auto& shapes = repair_shapes();
  if (i >= shapes.size()) return fail(Code::order);
  return corvane_host::push_rounds(shapes[i], rounds);
}

// The floor of shape i: a plain unit of the same records. Answers what
// arrived for it per unit (rounds 0) or pushes it `rounds` times.
QX_EXPORT(qh_repair_floor_rounds) i32 qh_repair_floor_rounds(u32 i, u32 rounds) {
  const auto& shapes = repair_shapes();
  if (i >= shapes.size()) return fail(Code::order);
  static u32 built = ~0u;
  static corvane_host::RepairShape floor;
  if (built != i) {
    floor = corvane_host::plain_like(shapes[i]);
    built = i;
  }
  return rounds ? corvane_host::push_rounds(floor, rounds) : static_cast<i32>(floor.received);
}
