// The files of an account. The table files are nothing but whole fixed-size
// records back to back, with no header, count or checksum: a trailing partial
// record is ignored, and when a file holds one key twice the later record
// wins (RecordTable::Load).
#ifndef VEXA_STORE_RECORD_FILE_H_
#define VEXA_STORE_RECORD_FILE_H_

#include <cstddef>
#include <cstring>
#include <memory>

namespace vexa::store {

// The data directory below the current directory, and the files of a user
// directory.
inline constexpr char kDataDir[] = "Vexa";
inline constexpr char kVersionFile[] = "version.vx";
inline constexpr char kMyInfoFile[] = "myinfo.vx";
inline constexpr char kUserInfoFile[] = "userinfo.vx";
inline constexpr char kSubGroupFile[] = "subgroupinfo.vx";
inline constexpr char kGameMateFile[] = "gamemate.vx";

// The file image of a table: its records in ascending key order.
struct RecordImage {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

// Throws std::bad_alloc when there is no room for the image.
template <typename Table>
RecordImage MakeImage(const Table& table) {
  RecordImage image;
  image.size = table.size() * Table::kRecordSize;
  // Not zero-filled: every byte is written below.
  image.data.reset(new char[image.size > 0 ? image.size : 1]);
  char* p = image.data.get();
  table.ForEach([&p](auto, const auto& record) {
    std::memcpy(p, &record, sizeof(record));
    p += sizeof(record);
  });
  return image;
}

}  // namespace vexa::store

#endif  // VEXA_STORE_RECORD_FILE_H_
