// UTF-8 to GBK for names and texts given on the command line, and GBK shown
// as UTF-8 with unconvertible bytes escaped.
#include <gtest/gtest.h>

#include "server/admin/gbk.h"

namespace vexa::server {
namespace {

TEST(GbkTest, ConvertsBothWays) {
  std::string gbk;
  ASSERT_TRUE(Utf8ToGbk("好友", &gbk));
  EXPECT_EQ(gbk, "\xBA\xC3\xD3\xD1");
  ASSERT_TRUE(Utf8ToGbk("ann", &gbk));
  EXPECT_EQ(gbk, "ann");
  EXPECT_EQ(GbkToUtf8ForDisplay("\xBA\xC3\xD3\xD1 x"), "好友 x");
}

TEST(GbkTest, WhatDoesNotConvertIsRefusedOrShownEscaped) {
  std::string gbk;
  EXPECT_FALSE(Utf8ToGbk("\xFF\xFE", &gbk)) << "not UTF-8";
  EXPECT_FALSE(Utf8ToGbk("\xF0\x9F\x98\x80", &gbk)) << "no such character in GBK";
  EXPECT_EQ(GbkToUtf8ForDisplay("a\xFF"
                                "b"),
            "a\\xFFb");
  EXPECT_EQ(GbkToUtf8ForDisplay("\xBA"), "\\xBA") << "a lead byte cut off";
}

}  // namespace
}  // namespace vexa::server
