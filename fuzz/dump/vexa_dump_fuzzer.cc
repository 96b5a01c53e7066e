// Fuzzes vexa-dump's reader with the store fuzzer's inputs: the same layout
// (a clock, a data version, five lengths, the five account files, a text), so
// that fuzzer's corpus seeds this one. Every file and the text as a chat
// history must give a document with the right record count that renders as
// text and serialises as JSON (which needs valid UTF-8).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/vexa-dump/dump.h"
#include "vexa/records.h"

namespace {

using vexa::dump::FileKind;

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(reinterpret_cast<const char*>(data)), left_(size) {}
  std::string_view Take(size_t n) {
    if (n > left_) n = left_;
    const std::string_view out(p_, n);
    p_ += n;
    left_ -= n;
    return out;
  }
  uint16_t Length() {
    uint16_t n = 0;
    const std::string_view b = Take(2);
    std::memcpy(&n, b.data(), b.size());
    return n;
  }

 private:
  const char* p_;
  size_t left_;
};

// record_size 0: a history. one: a file of exactly one record.
void Check(FileKind kind, const char* name, std::string_view bytes, size_t record_size,
           bool one = false) {
  const vexa::dump::Json doc = vexa::dump::DumpBytes(kind, name, bytes);
  if (record_size != 0 && one) {
    FUZZ_CHECK(doc["records"].size() == (bytes.size() >= record_size ? 1u : 0u));
    FUZZ_CHECK(vexa::dump::HasErrors(doc) == (bytes.size() != record_size));
  } else if (record_size != 0) {
    FUZZ_CHECK(doc["records"].size() == bytes.size() / record_size);
    FUZZ_CHECK(vexa::dump::HasErrors(doc) == (bytes.size() % record_size != 0));
  }
  FUZZ_CHECK(!vexa::dump::RenderText(doc).empty());
  FUZZ_CHECK(!doc.dump().empty());  // throws, and so aborts, on invalid UTF-8
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  in.Take(8 + 1);  // the store fuzzer's clock and data version
  uint16_t lengths[5];
  for (uint16_t& n : lengths) n = in.Length();
  std::string_view files[5];
  for (int i = 0; i < 5; ++i) {
    if (lengths[i] != 0xFFFF) files[i] = in.Take(lengths[i]);
  }
  Check(FileKind::kVersion, "version.vx", files[0], sizeof(VersionInfo), true);
  Check(FileKind::kMyInfo, "myinfo.vx", files[1], sizeof(ProfileInfo), true);
  Check(FileKind::kUserInfo, "userinfo.vx", files[2], sizeof(UserInfo));
  Check(FileKind::kSubGroups, "subgroupinfo.vx", files[3], sizeof(SubGroupInfo));
  Check(FileKind::kGameMates, "gamemate.vx", files[4], sizeof(GameMate));
  // The rest as a history, bare and behind a document head.
  const std::string_view rest = in.Take(size);
  Check(FileKind::kHistory, "-1.html", rest, 0);
  const std::string history =
      "<!DOCTYPE html><body onload=\"initdl()\"><dl><dt>" + std::string(rest);
  Check(FileKind::kHistory, "7.html", history, 0);
  return 0;
}
