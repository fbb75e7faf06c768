/*
 * Checks origin_verdict against a table: each row gives a socket, a kind of failure and a code,
 * with the one number expected back. Rows are independent and need no setup, so a new rule is
 * covered by adding a row.
 */
#include <gtest/gtest.h>

#include "core/origin_verdict.h"

using namespace corvane;

namespace {
// Sockets end at 2 and kinds at 3, so socket 3 and kind 4 in the last rows are the first values
// out of range.
constexpr u32 api = 0, host = 1, join = 2;
constexpr u32 unreachable = 0, noName = 1, http = 2, close_ = 3;
constexpr i32 fallback = 0, refusal = 1, wait = 2, renew = 3, stop = 4, fix = 5;
constexpr i32 malformed = fail(Code::malformed);

struct Row {
  // 65536 is malformed even for unreachable, where 0 and 12345 both give fallback.
  u32 socket, kind, code;
  // Verdicts run from 0 to 5; a refused input gives the negative malformed result instead.
  i32 want;
};

// One row per rule; the close table is given for every socket where it differs.
const Row kRows[] = {
    {join, unreachable, 0, fallback},  {api, unreachable, 12345, fallback}, {host, noName, 0, fallback},
    {join, unreachable, 65536, malformed}, {api, http, 65536, malformed},
    {join, http, 500, fallback},      {join, http, 599, fallback},         {join, http, 499, refusal},
    {join, http, 600, refusal},       {join, http, 429, wait},             {join, http, 400, fix},
    {join, http, 401, refusal},       {join, http, 404, refusal},
    {join, close_, 1005, fallback},   {api, close_, 1006, fallback},       {host, close_, 1011, fallback},
    {join, close_, 1012, fallback},   {join, close_, 1013, fallback},
    {join, close_, 1000, refusal},    {join, close_, 1001, refusal},       {join, close_, 1007, refusal},
    {api, close_, 4400, fix},         {host, close_, 4413, fix},
    {api, close_, 4401, refusal},     {host, close_, 4401, renew},         {join, close_, 4401, refusal},
    {api, close_, 4404, refusal},     {host, close_, 4404, refusal},       {join, close_, 4404, fallback},
    {api, close_, 4403, refusal},     {host, close_, 4403, refusal},       {join, close_, 4403, refusal},
    {join, close_, 4402, refusal},    {join, close_, 4409, refusal},
    {api, close_, 4408, stop},        {join, close_, 4410, stop},          {host, close_, 4429, wait},
    {3, unreachable, 0, malformed},   {3, close_, 1006, malformed},        {join, 4, 0, malformed},
};
}  // namespace

TEST(OriginVerdict, Table) {
  for (const Row& r : kRows)
    EXPECT_EQ(origin_verdict(r.socket, r.kind, r.code), r.want)
        << "socket " << r.socket << " kind " << r.kind << " code " << r.code;
}
