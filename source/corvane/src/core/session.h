// The device's side of a session with a paired computer: hello out, welcome in.
#pragma once
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "core/host_blob.h"
#include "core/object.h"
#include "crypto/hybrid.h"
#include "crypto/sha2.h"

namespace corvane {

inline constexpr std::size_t kHelloSize = 21820;
inline constexpr std::size_t kMaxExtensions = 65552;
inline constexpr std::size_t kRotationEntry = hybrid::kPublicKey + 17088;  // 24,357

struct Session : Object {
  static constexpr Kind kKind = Kind::Session;
  Kind kind() const override { return kKind; }

  Bytes prefix;  // label ‖ room id ‖ host key
  Bytes hello;
  Sha384 transcript;  // after prefix ‖ hello: the start of both welcome hashes
  StoredComputer computer;
  hybrid::SecretKey secret_key;
  Secret<hybrid::kShared> hello_shared;
};

Bytes session_prefix(const u8 room_id[16], const u8 host_key[32]);

Status session_start(View blob, const u8 entropy[32], std::unique_ptr<Session>& out);

struct WelcomeResult {
  std::string host_name;
  u8 scope = 0;
  std::string appearance;
  std::unique_ptr<PairedHost> changed;  // set when the stored computer must change
  Secret<32> send_key;
  Secret<32> receive_key;
};
Status session_welcome(Session& s, View welcome, WelcomeResult& out);

struct WelcomeShape;
// The welcome in two steps: its shape and the shared secret of its ciphertext
// (the costly key agreement), then every check behind them (the MAC, the
// sealed extensions) and the record keys. Neither changes the session.
Status welcome_shared(const Session& s, View welcome, WelcomeShape& shape, Secret<hybrid::kShared>& shared);
Status welcome_checks(const Session& s, View welcome, const WelcomeShape& shape,
                      const Secret<hybrid::kShared>& shared, WelcomeResult& out);

// The digest a rotation signature covers.
void rotation_digest(const StoredComputer& c, View new_hk_h, u8 out[48]);

// The welcome's shape, shared with the computer's side that writes it.
struct WelcomeShape {
  std::size_t name_at, scope_at, appearance_at, ext_len_at, ext_at, ext_len, tag_at;
  std::string name, appearance;
  u8 scope;
};
Status read_welcome_shape(View welcome, WelcomeShape& out);

}  // namespace corvane
