// The computer's side of the handshakes, for tests and the test computer.
// It mirrors the device's derivations from the same formats and labels.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "wasm/registry.h"
#include "crypto/hybrid.h"
#include "crypto/sha2.h"

namespace corvane_host {
using namespace corvane;

struct StaticKey {
  Bytes public_key;  // hk_H
  hybrid::SecretKey secret;
};

struct Device {
  std::array<u8, 16> id{};
  Secret<32> k_dev;
  std::string words;
  std::size_t key_index = 0;  // which static key this device holds as hk_H
  bool revoked = false;
};

struct WelcomeOptions {
  std::string name;
  u8 scope = 1;
  std::string appearance;
  bool rotate = false;               // send a fresh hk_H, signed
  std::vector<std::string> origins;  // sent when non-empty
  bool extra_unknown_entry = false;  // an entry of an unknown type, to be skipped
  // For tests of the device's checks behind the MAC: a plaintext list to seal
  // in place of the one above, or a raw extensions field in place of the seal.
  std::optional<Bytes> list_override;
  std::optional<Bytes> sealed_override;
  // Bytes between the extensions and the tag, outside extLen but under the MAC.
  Bytes after_extensions;
};

struct Keys {
  Secret<32> send_key;     // computer to device
  Secret<32> receive_key;  // device to computer
};

// The welcome after its head (0x12, the ciphertext and its 32 random bytes,
// already in w; `head` the transcript hash after prefix ‖ hello ‖ that head):
// the fields and extension list of opt (or `list`), sealed and tagged under
// the key material ikm (the two shared secrets and K_dev), and the record keys
// that follow from it.
void finish_welcome(const corvane::Sha384& head, const corvane::Secret<160>& ikm, const WelcomeOptions& opt,
                    corvane::View list, corvane::Bytes& w, Keys& keys);

class Computer : public Object {
 public:
  static constexpr Kind kKind = Kind::HostSide;
  Kind kind() const override { return kKind; }

  // Room id, signing key and the first static key all come from the entropy.
  explicit Computer(const u8 entropy[32]);

  // A fresh link secret; the pairing code text (base32) for it.
  std::string new_code(u8 mode, u32 expiry, const std::string& origin, const u8 entropy[32]);
  const u8* link_secret() const { return link_secret_.data(); }

  Status answer_pair1(View pair1, const std::string& name, u8 scope, const u8 entropy[32], Bytes& pair2);
  // Checks pair3; on success the device is stored and the record keys are given.
  Status check_pair3(View pair3, Keys& keys, std::size_t& device_index);

  Status answer_hello(View hello, const WelcomeOptions& opt, const u8 entropy[32], Bytes& welcome, Keys& keys,
                      std::size_t& device_index);

  // A type 1 entry's value: hk ‖ the rotation signature by the host key.
  Bytes signed_rotation(View new_hk_h);
  // pair2 with a low-order X25519 ephemeral key, still signed and tagged.
  bool zero_x25519_in_pair2 = false;

  // Which key opens a knock: the link secret's (-1) or a device's (its index).
  Status open_knock(View knock, int& who) const;

  const std::array<u8, 16>& room_id() const { return room_id_; }
  const std::array<u8, 32>& host_key() const { return host_pk_; }
  const u8* signing_key() const { return host_sk_.data(); }
  std::vector<std::unique_ptr<Device>>& devices() { return devices_; }
  const StaticKey& static_key(std::size_t i) const { return *keys_[i]; }
  std::size_t static_key_count() const { return keys_.size(); }

 private:
  std::array<u8, 16> room_id_{};
  std::array<u8, 32> host_pk_{};
  Secret<64> host_sk_;
  std::vector<std::unique_ptr<StaticKey>> keys_;
  std::vector<std::unique_ptr<Device>> devices_;
  Secret<32> link_secret_;
  bool have_code_ = false;

  // A pairing between pair2 and pair3.
  struct Pending {
    bool active = false;
    Bytes transcript;  // prefix ‖ pair1 ‖ pair2
    Secret<64> shared;
    std::string words;
  } pending_;
};

// The computer's K_r for its current link secret or for a device.
void link_rendezvous_key(const u8 link_secret[32], u8 out[32]);
void device_rendezvous_key(const u8 k_dev[32], u8 out[32]);

}  // namespace corvane_host
