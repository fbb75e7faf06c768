// OpenSSL as the oracle of the native tests.
#pragma once
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "base/bytes.h"

namespace corvane::test {

// HKDF-SHA-384. An empty salt or info is left unset (an unset salt is the
// zero-filled default); an empty key still gets a valid pointer.
inline Bytes openssl_hkdf384(View salt, View ikm, View info, std::size_t len) {
  Bytes out(len);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha384()), 1);
  if (salt.size) {
    EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.data, static_cast<int>(salt.size)), 1);
  }
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, ikm.size ? ikm.data : reinterpret_cast<const u8*>(""),
                                       static_cast<int>(ikm.size)),
            1);
  if (info.size) {
    EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data, static_cast<int>(info.size)), 1);
  }
  std::size_t n = len;
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace corvane::test
