// The files of an account. The table files are nothing but whole fixed-size
// records back to back, with no header, count or checksum: a trailing partial
// record is ignored, and when a file holds one key twice the later record
// wins (RecordTable::Load).
#ifndef VEXA_STORE_RECORD_FILE_H_
#define VEXA_STORE_RECORD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "port/env.h"

namespace vexa::store {

// The data directory below the current directory, and the files of a user
// directory.
inline constexpr char kDataDir[] = "Vexa";
inline constexpr char kVersionFile[] = "version.vx";
inline constexpr char kMyInfoFile[] = "myinfo.vx";
inline constexpr char kUserInfoFile[] = "userinfo.vx";
inline constexpr char kSubGroupFile[] = "subgroupinfo.vx";
inline constexpr char kGameMateFile[] = "gamemate.vx";

// Loads the table file at path into table (see RecordTable::Load): its whole
// records are read straight into a block of their size, not zero-filled
// first, which becomes their home; a trailing partial record is not read.
// False when the file cannot be opened or read, with the table as it was.
// Throws std::bad_alloc (a file too large to hold is that too).
template <typename Table, typename Keep>
bool LoadTableFile(port::Env* env, const std::string& path, Table* table, Keep&& keep) {
  constexpr size_t kSize = Table::kRecordSize;
  const std::unique_ptr<port::ReadableFile> file = env->OpenReadable(path);
  uint64_t size = 0;
  if (file == nullptr || !file->Size(&size)) return false;
  const uint64_t count = size / kSize;
  if (count == 0) return true;
  if (count > SIZE_MAX / kSize) throw std::bad_alloc();
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(count) * kSize]);
  return table->Load(
      std::move(block), static_cast<size_t>(count),
      [&file](char* buffer, size_t n, size_t* got) { return file->Read(buffer, n, got); }, keep);
}

// Every record of a table file.
struct KeepAll {
  template <typename Record>
  bool operator()(const Record&) const {
    return true;
  }
};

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
