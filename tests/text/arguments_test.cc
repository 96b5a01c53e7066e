// Paths named in UTF-8: a folder whose name no ANSI code page holds is made,
// found and named again as it was written; on POSIX, bytes that are not UTF-8
// are kept as they are.
#include "tools/text/arguments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vexa::text {
namespace {

namespace fs = std::filesystem;

TEST(Utf8PathTest, NamesRoundTripThroughTheFileSystem) {
  vexa::testing::ScopedTempCwd cwd;
  const std::vector<std::string> names = {
      "plain",
      "\xE8\xB4\xA6\xE6\x88\xB7",                       // 账户
      "caf\xC3\xA9 \xD0\xB4\xD0\xB0 \xF0\x9F\x99\x82",  // café, Cyrillic, an emoji
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const fs::path dir = PathFromUtf8(name);
    ASSERT_TRUE(fs::create_directory(dir));
    std::ofstream(PathFromUtf8(name + "/version.vx")) << "x";
    EXPECT_TRUE(fs::exists(dir / "version.vx"));
    std::vector<std::string> listed;
    for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
      listed.push_back(PathToUtf8(entry.path().filename()));
    }
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
    EXPECT_EQ(PathToUtf8(dir / "version.vx"),
              name + (fs::path::preferred_separator == '/' ? "/version.vx" : "\\version.vx"));
  }
#ifndef _WIN32
  EXPECT_EQ(PathToUtf8(PathFromUtf8("\xFF\xFE/a")), "\xFF\xFE/a");
#endif
}

}  // namespace
}  // namespace vexa::text
