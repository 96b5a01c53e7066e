// The five record files of an account as documents: each record with its
// fields, and what the store would make of the file.
#include "tools/vexa-dump/dump.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "port/env.h"
#include "store/record_file.h"
#include "tools/text/gbk_text.h"
#include "vexa/records.h"

namespace vexa::dump {

// Kept apart in history.cc, which reads the other kind of file.
Json DumpHistory(std::string_view name, std::string_view bytes);

namespace {

// The bytes after a text's terminator as hex, or "" when they are all zero.
std::string Hex(const void* data, size_t n) {
  // The backward scan only finds out whether any byte is non-zero. When one is, all n bytes are
  // printed, trailing zeros included, so 41 00 00 gives "410000" and three zero bytes give "".
  const auto* p = static_cast<const unsigned char*>(data);
  size_t end = n;
  while (end > 0 && p[end - 1] == 0) --end;
  std::string out;
  if (end == 0) return out;
  // Room for two digits and the terminator that snprintf adds for each byte.
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", p[i]);
    out.append(two);
  }
  return out;
}

void AddText(Json& record, const char* key, const char* field, size_t size, Json& notes,
             const std::string& where) {
  // A NUL-terminated text, as UTF-8; a text that fills the whole field is
  // shown whole and noted.
  const std::string_view bytes = text::FieldText(field, size);
  record[key] = text::GbkToUtf8(bytes);
  // FieldText stops before the first NUL, so only a field without one gives back its full size. Of
  // 4 bytes, "abc" and a NUL give 3 and no note, while "abcd" gives 4 and a note.
  if (bytes.size() == size) {
    notes.push_back(where + ": " + key + " fills its " + std::to_string(size) +
                    " bytes without a terminator");
  }
}

// The profile's name, and the rest of its body when it carries anything.
void AddProfile(Json& record, const ProfileInfo& profile, Json& notes, const std::string& where) {
  AddText(record, "name", profile.body, sizeof(profile.body), notes, where);
  // Without a NUL the name takes up the whole body and AddText has noted it, so there is no rest
  // to show.
  const void* nul = std::memchr(profile.body, 0, sizeof(profile.body));
  if (nul != nullptr) {
    // The count includes the terminator: "ab" has its NUL at index 2, so used is 3 and the rest
    // begins there. A NUL in the last byte leaves a rest of zero bytes, for which Hex returns "".
    const size_t used = static_cast<const char*>(nul) - profile.body + 1;
    const std::string rest = Hex(profile.body + used, sizeof(profile.body) - used);
    if (!rest.empty()) record["bodyAfterName"] = rest;
  }
}

// Json keeps its keys in the order they are inserted, so these three lead the document and the
// callers append records, errors and notes after them.
Json Document(std::string_view name, const char* kind, size_t size) {
  Json doc;
  doc["file"] = std::string(name);
  doc["kind"] = kind;
  doc["size"] = size;
  return doc;
}

// A file of exactly one record: version.vx, myinfo.vx.
template <typename Record, typename Fields>
Json DumpOne(std::string_view name, const char* kind, std::string_view bytes, Fields fields) {
  Json doc = Document(name, kind, bytes.size());
  Json errors = Json::array(), notes = Json::array(), records = Json::array();
  const size_t want = sizeof(Record);
  if (bytes.empty()) {
    errors.push_back("empty: one " + std::to_string(want) + "-byte record expected");
  } else if (bytes.size() < want) {
    errors.push_back("truncated: " + std::to_string(bytes.size()) + " of " + std::to_string(want) +
                     " bytes; a load counts the file as incomplete");
  } else if (bytes.size() > want) {
    errors.push_back("oversized: " + std::to_string(bytes.size()) + " bytes for one " +
                     std::to_string(want) + "-byte record; a load reads the first " +
                     std::to_string(want));
  }
  // An oversized file still shows its first record beside the error; a shorter one leaves the
  // records array empty. The bytes are copied out because the buffer need not be aligned for
  // Record, which must be trivially copyable for this.
  if (bytes.size() >= want) {
    Record record;
    std::memcpy(&record, bytes.data(), want);
    // The callback may add to notes, so it has to run before notes is moved into the document
    // below.
    records.push_back(fields(record, notes));
  }
  doc["records"] = std::move(records);
  doc["errors"] = std::move(errors);
  doc["notes"] = std::move(notes);
  return doc;
}

// A table file: whole records back to back. key gives a record's key in the
// table, for the duplicate check.
template <typename Record, typename Key, typename KeyOf, typename Fields>
Json DumpTable(std::string_view name, const char* kind, std::string_view bytes, KeyOf key_of,
               Fields fields) {
  Json doc = Document(name, kind, bytes.size());
  Json errors = Json::array(), notes = Json::array(), records = Json::array();
  // With 100-byte records, 250 bytes give a count of 2 and a rest of 50. The loop stays below
  // count, so the partial record is never copied.
  const size_t size = sizeof(Record), count = bytes.size() / size, rest = bytes.size() % size;
  if (rest != 0) {
    errors.push_back(std::to_string(bytes.size()) + " bytes is not a whole number of " +
                     std::to_string(size) + "-byte records: " + std::to_string(count) +
                     " records, then " + std::to_string(rest) +
                     " bytes of a partial one, which a load ignores");
  }
  // Maps each key to the index of the latest record seen with it, despite the name: a duplicate
  // overwrites the index.
  std::map<Key, size_t> first_at;
  bool ordered = true;
  for (size_t i = 0; i < count; ++i) {
    Record record;
    std::memcpy(&record, bytes.data() + i * size, size);
    const Key key = key_of(record);
    const auto [it, fresh] = first_at.try_emplace(key, i);
    // An id in records 0, 2 and 5 gives two notes, "0 and 2" and then "2 and 5", so the last note
    // for an id names the record that a load keeps.
    if (!fresh) {
      notes.push_back("records " + std::to_string(it->second) + " and " + std::to_string(i) +
                      " have the id " + std::to_string(key) + ": a load keeps record " +
                      std::to_string(i));
      it->second = i;
    } else if (std::next(it) != first_at.end()) {
      // A new key that is not the last in the sorted map came after a greater one: in 5, 9, 7 the
      // 7 lands before the 9.
      ordered = false;
    }
    // The fields are built apart and merged in after the index, so that the index is the first key
    // shown. A field named "index" would overwrite it.
    Json fields_of = fields(record, notes, "record " + std::to_string(i));
    Json entry;
    entry["index"] = i;
    entry.update(fields_of);
    records.push_back(std::move(entry));
  }
  if (!ordered) notes.push_back("records are not in ascending id order, as a save writes them");
  doc["records"] = std::move(records);
  doc["errors"] = std::move(errors);
  doc["notes"] = std::move(notes);
  return doc;
}

// The unnamed notes parameter is there because DumpOne calls its callback with a record and the
// notes.
Json VersionFields(const VersionInfo& v, Json&) {
  Json r;
  r["status"] = v.status;
  r["userId"] = v.userId;
  r["dataVersion"] = v.dataVersion;
  r["serverValue1"] = v.serverValue1;
  r["serverValue2"] = v.serverValue2;
  return r;
}

Json MyInfoFields(const ProfileInfo& p, Json& notes) {
  Json r;
  r["userId"] = p.userId;
  AddProfile(r, p, notes, "profile");
  return r;
}

Json UserFields(const UserInfo& u, Json& notes, const std::string& where) {
  Json r;
  r["userId"] = u.record.profile.userId;
  AddProfile(r, u.record.profile, notes, where);
  AddText(r, "remark", u.record.remark, sizeof(u.record.remark), notes, where);
  r["groupId"] = u.record.groupId;
  r["serverValue1"] = u.record.serverValue1;
  r["serverValue2"] = u.record.serverValue2;
  // The key appears only when some byte of extra is non-zero.
  const std::string extra = Hex(u.extra, sizeof(u.extra));
  if (!extra.empty()) r["extra"] = extra;
  return r;
}

Json GroupFields(const SubGroupInfo& g, Json& notes, const std::string& where) {
  Json r;
  r["groupId"] = g.groupId;
  AddText(r, "name", g.name, sizeof(g.name), notes, where);
  return r;
}

Json MateFields(const GameMate& m, Json& notes, const std::string& where) {
  Json r;
  r["userId"] = m.userId;
  AddText(r, "text1", m.text1, sizeof(m.text1), notes, where);
  AddText(r, "text2", m.text2, sizeof(m.text2), notes, where);
  r["value"] = m.value;
  r["addedTime"] = m.addedTime;
  port::CivilTime t;
  // The raw addedTime is in the record either way; the readable form is added only when the
  // conversion succeeds, and otherwise a note takes its place.
  if (port::UtcCalendar(m.addedTime, &t)) {
    char text[40];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d UTC", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    r["added"] = text;
  } else {
    notes.push_back(where + ": addedTime is outside the calendar; a load drops the entry");
  }
  return r;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first: for a shorter s the subtraction would wrap round and substr
  // would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The result is a view into path and lives no longer than its characters. A path that ends in a
// separator gives an empty name.
std::string_view BaseName(std::string_view path) {
#ifdef _WIN32
  const size_t slash = path.find_last_of("/\\");
#else
  const size_t slash = path.find_last_of('/');
#endif
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool KindOfName(std::string_view name, FileKind* kind) {
  // Only the last component counts, and it must match exactly, case included. The file itself is
  // not looked at, and *kind is left alone when the answer is false.
  const std::string_view base = BaseName(name);
  static const struct {
    const char* name;
    FileKind kind;
  } kFiles[] = {{store::kVersionFile, FileKind::kVersion},
                {store::kMyInfoFile, FileKind::kMyInfo},
                {store::kUserInfoFile, FileKind::kUserInfo},
                {store::kSubGroupFile, FileKind::kSubGroups},
                {store::kGameMateFile, FileKind::kGameMates}};
  for (const auto& f : kFiles) {
    if (base == f.name) {
      *kind = f.kind;
      return true;
    }
  }
  if (EndsWith(base, ".html")) {
    *kind = FileKind::kHistory;
    return true;
  }
  return false;
}

Json DumpBytes(FileKind kind, std::string_view name, std::string_view bytes) {
  // The template's key type also sets the order that DumpTable checks: group ids compare as
  // signed, so -1 comes before 0, while user ids compare as unsigned.
  switch (kind) {
    case FileKind::kVersion:
      return DumpOne<VersionInfo>(name, "version", bytes, VersionFields);
    case FileKind::kMyInfo:
      return DumpOne<ProfileInfo>(name, "own profile", bytes, MyInfoFields);
    case FileKind::kUserInfo:
      return DumpTable<UserInfo, uint32_t>(
          name, "contacts", bytes, [](const UserInfo& u) { return u.record.profile.userId; },
          UserFields);
    case FileKind::kSubGroups:
      return DumpTable<SubGroupInfo, int32_t>(
          name, "groups", bytes, [](const SubGroupInfo& g) { return g.groupId; }, GroupFields);
    case FileKind::kGameMates:
      return DumpTable<GameMate, uint32_t>(
          name, "recent playmates", bytes, [](const GameMate& m) { return m.userId; }, MateFields);
    case FileKind::kHistory:
      return DumpHistory(name, bytes);
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new kind is not handled.
  return Unreadable(name, "unknown kind of file");
}

Json Unreadable(std::string_view name, const std::string& error) {
  // This document has no kind, size, records or notes, so code that reads a document must allow
  // for their absence.
  Json doc;
  doc["file"] = std::string(name);
  doc["errors"] = Json::array({error});
  return doc;
}

bool HasErrors(const Json& file) {
  // An absent "errors" key counts as no error, the same as an empty array.
  const auto it = file.find("errors");
  return it != file.end() && !it->empty();
}

}  // namespace vexa::dump
