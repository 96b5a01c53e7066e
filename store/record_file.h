// The table files of an account: nothing but whole fixed-size records back to
// back, with no header, count or checksum. A trailing partial record is
// ignored, and when a file holds one key twice the later record wins.
#ifndef VEXA_STORE_RECORD_FILE_H_
#define VEXA_STORE_RECORD_FILE_H_

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace vexa::store {

// The data directory below the current directory, and the files of a user
// directory.
inline constexpr char kDataDir[] = "Vexa";
inline constexpr char kVersionFile[] = "version.vx";
inline constexpr char kMyInfoFile[] = "myinfo.vx";
inline constexpr char kUserInfoFile[] = "userinfo.vx";
inline constexpr char kSubGroupFile[] = "subgroupinfo.vx";
inline constexpr char kGameMateFile[] = "gamemate.vx";

// Stores every whole record of bytes under key_of(record) when keep(record)
// holds, replacing the whole of a record already held under that key. Records
// of a file written by this store come in ascending key order, so the end of
// the table is the natural hint and a load costs no tree search.
template <typename Key, typename Record, typename KeyOf, typename Keep>
void LoadRecords(const std::string& bytes, std::map<Key, Record>* table, KeyOf key_of, Keep keep) {
  const size_t count = bytes.size() / sizeof(Record);
  const char* p = bytes.data();
  for (size_t i = 0; i < count; ++i, p += sizeof(Record)) {
    Record record;
    std::memcpy(&record, p, sizeof(Record));
    if (!keep(record)) continue;
    table->insert_or_assign(table->end(), key_of(record), record);
  }
}

// The same for a table that keeps every record. The record goes from the
// file's bytes straight into its node: a contact file is the bulk of what an
// account open reads.
template <typename Key, typename Record>
void LoadRecords(const std::string& bytes, std::map<Key, Record>* table, size_t key_offset) {
  const size_t count = bytes.size() / sizeof(Record);
  const char* p = bytes.data();
  for (size_t i = 0; i < count; ++i, p += sizeof(Record)) {
    Key key;
    std::memcpy(&key, p + key_offset, sizeof(Key));
    auto it = table->try_emplace(table->end(), key);
    std::memcpy(&it->second, p, sizeof(Record));
  }
}

// The file image of a table: its records in ascending key order.
struct RecordImage {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};

template <typename Key, typename Record>
RecordImage MakeImage(const std::map<Key, Record>& table) {
  RecordImage image;
  image.size = table.size() * sizeof(Record);
  // Not zero-filled: every byte is written below.
  image.data.reset(new char[image.size > 0 ? image.size : 1]);
  char* p = image.data.get();
  for (const auto& entry : table) {
    std::memcpy(p, &entry.second, sizeof(Record));
    p += sizeof(Record);
  }
  return image;
}

}  // namespace vexa::store

#endif  // VEXA_STORE_RECORD_FILE_H_
