/*
 * Checks the module's basic surface: the version word, the allocation pair, the registry of
 * numbered objects and the output buffer. The registry tests build their own Registry, so
 * numbering starts at 1, while the output test uses the shared buffer that produce replaces and
 * the qx_out_ calls read.
 */
#include <gtest/gtest.h>

#include "wasm/registry.h"
#include "wasm/interface.h"

using namespace corvane;

namespace {
struct Dummy : Object {
  static constexpr Kind kKind = Kind::Rendezvous;
  Kind kind() const override { return kKind; }
};
struct Other : Object {
  static constexpr Kind kKind = Kind::Records;
  Kind kind() const override { return kKind; }
};
}  // namespace

TEST(Interface, VersionWord) { EXPECT_EQ(qx_version(), 514); }

TEST(Interface, AllocZeroGivesAOneByteBuffer) {
  u8* p = qx_alloc(0);
  ASSERT_NE(p, nullptr);
  p[0] = 7;
  qx_free(p, 0);
  u8* q = qx_alloc(1);
  qx_free(q, 0);  // 0 stands for 1
}

// EXPECT_DEATH runs its statement in a child process, so the trap doesn't end the test run. The
// empty pattern accepts whatever message the child prints.
TEST(InterfaceDeath, FreeWithWrongLengthTraps) {
  EXPECT_DEATH(
      {
        u8* p = qx_alloc(16);
        qx_free(p, 17);
      },
      "");
  EXPECT_DEATH(qx_alloc(0x80000000u), "");
}

TEST(Registry, NumbersCountUpAndAreNeverReused) {
  Registry r;
  EXPECT_EQ(r.insert(std::make_unique<Dummy>()), 1u);
  EXPECT_EQ(r.insert(std::make_unique<Dummy>()), 2u);
  r.drop(1);
  EXPECT_EQ(r.insert(std::make_unique<Dummy>()), 3u);
  r.drop(1);  // already gone: nothing happens
  r.drop(0);
  r.drop(99);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_NE(r.get<Dummy>(2), nullptr);
  EXPECT_EQ(r.get<Other>(2), nullptr);
}

TEST(Registry, TakingTheWrongKindPutsItBack) {
  Registry r;
  u32 h = r.insert(std::make_unique<Dummy>());
  EXPECT_EQ(r.take<Other>(h), nullptr);
  EXPECT_NE(r.get<Dummy>(h), nullptr);
  // The right kind takes the object out for good, so the untyped find below sees nothing.
  EXPECT_NE(r.take<Dummy>(h), nullptr);
  EXPECT_EQ(r.find(h), nullptr);
}

TEST(Output, ReplacedOnlyByAProduct) {
  Output& out = output();
  u32 before = out.len();
  EXPECT_NE(out.ptr(), nullptr);
  EXPECT_EQ(produce(Bytes{1, 2, 3}), 0);
  EXPECT_EQ(qx_out_len(), 3u);
  EXPECT_EQ(qx_out_ptr()[2], 3);
  EXPECT_EQ(produce(Bytes{}), 0);  // an empty product still replaces
  EXPECT_EQ(qx_out_len(), 0u);
  EXPECT_NE(qx_out_ptr(), nullptr);
  (void)before;
}
