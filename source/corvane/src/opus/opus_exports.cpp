// The Opus module's codec exports: a decoder that always gives 48 kHz stereo
// and conceals lost packets, and an encoder with fixed voice settings. The
// byte interface, registry and output buffer are the core's own.
#include <opus.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "wasm/registry.h"
#include "wasm/export.h"

using namespace corvane;

namespace {

constexpr int kRate = 48000;
constexpr int kFrame = 960;  // 20 ms at 48 kHz
constexpr int kOutChannels = 2;
constexpr int kMaxPacket = 1275;

// libopus states live in one malloc'd block each; a failed allocation traps,
// like every other allocation in the module.
void* codec_block(int size) {
  if (size <= 0) trap();
  void* p = std::malloc(static_cast<std::size_t>(size));
  if (!p) trap();
  return p;
}

struct Decoder final : Object {
  static constexpr Kind kKind = Kind::OpusDecoder;
  Kind kind() const override { return kKind; }

  OpusDecoder* st = nullptr;
  float pcm[kFrame * kOutChannels] = {};
  bool decoded = false;

  Decoder() {
    st = static_cast<OpusDecoder*>(codec_block(opus_decoder_get_size(kOutChannels)));
    if (opus_decoder_init(st, kRate, kOutChannels) != OPUS_OK) trap();
  }
  ~Decoder() override { std::free(st); }
};

struct Encoder final : Object {
  static constexpr Kind kKind = Kind::OpusEncoder;
  Kind kind() const override { return kKind; }

  OpusEncoder* st = nullptr;
  int channels = 0;
  float pcm[kFrame * 2] = {};

  Encoder(int ch, opus_int32 bitrate) : channels(ch) {
    st = static_cast<OpusEncoder*>(codec_block(opus_encoder_get_size(ch)));
    if (opus_encoder_init(st, kRate, ch, OPUS_APPLICATION_VOIP) != OPUS_OK) trap();
    // Settings a caller cannot change; none of these can fail for valid values.
    if (opus_encoder_ctl(st, OPUS_SET_BITRATE(bitrate)) != OPUS_OK ||
        opus_encoder_ctl(st, OPUS_SET_VBR(1)) != OPUS_OK ||
        opus_encoder_ctl(st, OPUS_SET_VBR_CONSTRAINT(0)) != OPUS_OK ||
        opus_encoder_ctl(st, OPUS_SET_SIGNAL(OPUS_AUTO)) != OPUS_OK ||
        opus_encoder_ctl(st, OPUS_SET_COMPLEXITY(5)) != OPUS_OK ||
        opus_encoder_ctl(st, OPUS_SET_PACKET_LOSS_PERC(0)) != OPUS_OK ||
        opus_encoder_ctl(st, OPUS_SET_DTX(1)) != OPUS_OK)
      trap();
  }
  ~Encoder() override { std::free(st); }
};

Bytes frames_out(const float* pcm, int frames) {
  Bytes b(static_cast<std::size_t>(frames) * kOutChannels * sizeof(float));
  if (!b.empty()) std::memcpy(b.data(), pcm, b.size());
  return b;
}

}  // namespace

QX_EXPORT(qx_opus) i32 qx_opus() { return static_cast<i32>(registry().insert(std::make_unique<Decoder>())); }

QX_EXPORT(qx_opus_decode) i32 qx_opus_decode(u32 handle, const u8* packet, u32 length) {
  Decoder* d = registry().get<Decoder>(handle);
  if (!d) return fail(Code::order);
  if (length == 0) {
    // A lost packet: nothing to conceal from until something was decoded.
    if (!d->decoded) return produce(Bytes{}, 0);
    int n = opus_decode_float(d->st, nullptr, 0, d->pcm, kFrame, 0);
    if (n != kFrame) trap();  // concealment of a whole frame cannot fail
    return produce(frames_out(d->pcm, n), n);
  }
  if (length > 0x7fffffffu) return fail(Code::malformed);
  // The buffer holds 20 ms, so a longer packet is refused before it touches the state.
  int n = opus_decode_float(d->st, packet, static_cast<opus_int32>(length), d->pcm, kFrame, 0);
  if (n <= 0) return fail(Code::malformed);
  d->decoded = true;
  return produce(frames_out(d->pcm, n), n);
}

QX_EXPORT(qx_opus_encoder) i32 qx_opus_encoder(u32 channels, u32 kbps) {
  if (channels != 1 && channels != 2) return fail(Code::malformed);
  u32 k = kbps < 6 ? 6 : (kbps > 510 ? 510 : kbps);
  auto enc = std::make_unique<Encoder>(static_cast<int>(channels), static_cast<opus_int32>(k * 1000));
  return static_cast<i32>(registry().insert(std::move(enc)));
}

QX_EXPORT(qx_opus_encode) i32 qx_opus_encode(u32 handle, const u8* samples, u32 length) {
  Encoder* e = registry().get<Encoder>(handle);
  if (!e) return fail(Code::order);
  if (length % sizeof(float) != 0) return fail(Code::malformed);
  if (length / sizeof(float) != static_cast<u32>(e->channels * kFrame)) return fail(Code::malformed);
  std::memcpy(e->pcm, samples, length);
  Bytes packet(kMaxPacket);
  opus_int32 n = opus_encode_float(e->st, e->pcm, kFrame, packet.data(), kMaxPacket);
  if (n <= 0) return fail(Code::malformed);
  packet.resize(static_cast<std::size_t>(n));
  return produce(std::move(packet), n);
}
