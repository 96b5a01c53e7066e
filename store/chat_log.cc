// The chat history: one HTML file per peer below the user directory, to which
// every message sent or received appends an entry.
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include "port/mutex.h"
#include "store/logic_manager.h"

namespace vexa::store {

namespace {

// Written once, when the file is empty. The script gives alternate entries
// alternate background colours.
constexpr char kHeader[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">"
    "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb-2312\" />"
    "<title></title>"
    "<script type=\"text/javascript\">function initdl(){var "
    "a=document.getElementsByTagName('body');for (var i=0;i<a.length;i++){var "
    "v=document.getElementsByTagName('dl');var ii=1;for (var j=0;j<v.length;j++){if "
    "(v[j].parentNode==a[i]){if "
    "(ii++%2==0){v[j].className=\"d2\";}else{v[j].className=\"d1\";}}}}}</script>"
    "<style type=\"text/css\">html, body {margin:0px;padding:0px;font-size:12px;}dl, dt, dd "
    "{list-style:none;margin:0px;padding:0px;text-indent:0px;}dl {padding:2px 0px 2px "
    "0px;line-height:18px;font-family:Arial, Helvetica, sans-serif;}dt {color:#039;}dd "
    "{padding-left:18px;color:#333;}.d1 {background:#EAFBFB;}.d2 {background:#ffffff;}</style>"
    "</head><body onload=\"initdl()\">";
static_assert(sizeof(kHeader) - 1 == 928, "the history header is 928 bytes");

// Every entry is followed by the closing tags, so the file is a whole document
// after every append; a browser ignores the earlier copies.
constexpr char kClosing[] = "</body></html>";

// Most entries fit; a longer one grows the buffer and is written whole.
constexpr size_t kEntryReserve = 2048;

// "<user dir>/chat/<id>.html" fits: the user directory has at most 259
// bytes, the rest at most 22 and the terminator.
constexpr size_t kChatPathSize = kUserDirSize + 28;

// Forms the path into path and returns its length. Printed signed: ids of
// 2^31 and above name negative files. Formatted by hand, as every message
// forms it.
size_t FormChatPath(const char* user_dir, uint32_t peerId, char (&path)[kChatPathSize]) {
  // The user directory has at most kUserDirSize - 1 bytes.
  const size_t dir_length = ::strnlen(user_dir, kUserDirSize - 1);
  char* p = path;
  std::memcpy(p, user_dir, dir_length);
  p += dir_length;
  std::memcpy(p, "/chat/", 6);
  p += 6;
  p = std::to_chars(p, path + sizeof(path), static_cast<int32_t>(peerId)).ptr;
  std::memcpy(p, ".html", 6);  // with the terminator
  return static_cast<size_t>(p + 5 - path);
}

// Appends "%d-%02d-%02d %02d:%02d:%02d" of the time, formed by hand.
void AppendTimeText(const port::CivilTime& t, std::string* out) {
  char text[64];
  char* p = std::to_chars(text, text + 16, t.year).ptr;
  const int rest[5] = {t.month, t.day, t.hour, t.minute, t.second};
  static constexpr char kSeparators[5] = {'-', '-', ' ', ':', ':'};
  for (int i = 0; i < 5; ++i) {
    *p++ = kSeparators[i];
    const int v = rest[i];
    if (v >= 0 && v < 100) {
      *p++ = static_cast<char>('0' + v / 10);
      *p++ = static_cast<char>('0' + v % 10);
    } else {
      // Never from a clock; %02d pads nothing outside 0..99 either.
      p = std::to_chars(p, text + sizeof(text), v).ptr;
    }
  }
  out->append(text, static_cast<size_t>(p - text));
}

// The one buffer of GetChatLogPath, shared by every store and every call. It
// never moves or goes away, so a pointer a host keeps always reads the latest
// path. Its own lock keeps two stores on two threads from writing it at once;
// it is taken after the store's.
struct ChatPathBuffer {
  port::Mutex mutex;
  char text[kChatPathSize] GUARDED_BY(mutex) = {};
};

ChatPathBuffer& SharedChatPath() {
  static ChatPathBuffer* const buffer = new ChatPathBuffer;
  return *buffer;
}

// Appends text with & < > escaped; with line_breaks, each CR LF pair becomes
// <br> and a lone CR or LF stays as it is. Plain runs are copied whole.
void AppendEscaped(const char* text, bool line_breaks, std::string* out) {
  if (text == nullptr) return;
  const char* special = line_breaks ? "&<>\r" : "&<>";
  for (const char* p = text;;) {
    const size_t run = std::strcspn(p, special);
    out->append(p, run);
    p += run;
    switch (*p) {
      case '\0':
        return;
      case '&':
        out->append("&amp;");
        break;
      case '<':
        out->append("&lt;");
        break;
      case '>':
        out->append("&gt;");
        break;
      default:  // CR, and only where line breaks count
        if (p[1] == '\n') {
          out->append("<br>");
          ++p;
        } else {
          out->push_back('\r');
        }
    }
    ++p;
  }
}

}  // namespace

void VexaLogicManager::AppendChatLog(uint32_t peerId, const char* name, const char* text) noexcept {
  Guarded([this, peerId, name, text]()
              REQUIRES(mutex_) { AppendChatLogLocked(peerId, name, text); });
}

void VexaLogicManager::AppendChatLogLocked(uint32_t peerId, const char* name, const char* text) {
  // No account open: the path would begin with "/chat/", outside any account.
  if (!HasUserDirLocked()) return;
  char path[kChatPathSize];
  const size_t path_length = FormChatPath(user_dir_, peerId, path);
  try {
    std::string& file_path = chat_path_;
    file_path.assign(path, path_length);
    // Binary, and never through a link: the bytes on disk are exactly those
    // formed here, on every platform, in this account's file. Opened for this
    // entry alone and closed when it goes out of scope, also when something
    // below throws: a file the user deleted or moved since the last entry is
    // started afresh, and nothing stays open between two calls.
    const std::unique_ptr<port::AppendableFile> file = env_->OpenAppendable(file_path);
    if (file != nullptr) {
      const port::CivilTime now = env_->LocalNow();
      // A size that cannot be read counts as a file with content: a second
      // header in the middle of a history would be worse than none at its
      // start.
      uint64_t size = 0;
      const bool empty = file->Size(&size) && size == 0;

      std::string& buffer = chat_entry_;
      buffer.clear();
      buffer.reserve(kEntryReserve);
      if (empty) buffer.append(kHeader, sizeof(kHeader) - 1);
      buffer.append("<dl><dt>");
      AppendEscaped(name, false, &buffer);
      buffer.push_back('[');
      AppendTimeText(now, &buffer);
      buffer.append("]:</dt><dd>");
      AppendEscaped(text, true, &buffer);
      buffer.append("</dd></dl>");
      buffer.append(kClosing, sizeof(kClosing) - 1);
      // One write: another process appending to the same file cannot come
      // between the pieces. A failed write is not reported, as a lost message
      // is not.
      file->Append(buffer.data(), buffer.size());
    }
  } catch (...) {
    // No room for the entry: it is lost, as with a failed write. Nothing of
    // it reached the file, which gets whole entries only.
  }
  // The buffer of an unusually long message is not kept.
  if (chat_entry_.capacity() > 4 * kEntryReserve) std::string().swap(chat_entry_);
}

const char* VexaLogicManager::GetChatLogPath(uint32_t peerId) noexcept {
  return Guarded<const char*>(nullptr, [this, peerId]() REQUIRES(mutex_) -> const char* {
    if (!HasUserDirLocked()) return nullptr;
    ChatPathBuffer& buffer = SharedChatPath();
    port::MutexLock buffer_lock(&buffer.mutex);
    FormChatPath(user_dir_, peerId, buffer.text);
    // The text must be copied before the next call: the host reads it
    // without the lock.
    return env_->FileExists(buffer.text) ? static_cast<const char*>(buffer.text) : nullptr;
  });
}

}  // namespace vexa::store
