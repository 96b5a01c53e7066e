// The portable half of the GBK <-> UTF-8 conversion: walking the bytes,
// escaping what does not convert, and reading UTF-8. The platform converts one
// character at a time (gbk_codec_*.cc), so one bad byte costs only itself.
#include "tools/text/gbk_text.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "tools/text/gbk_codec.h"

namespace vexa::text {

namespace {

void AppendEscapedByte(unsigned char byte, std::string* out) {
  char buffer[8];
  std::snprintf(buffer, sizeof(buffer), "\\x%02X", byte);
  out->append(buffer);
}

// GBK lead bytes are 0x81..0xFE; trail bytes 0x40..0xFE without 0x7F.
bool IsLead(unsigned char byte) {
  return byte >= 0x81 && byte <= 0xFE;
}
bool IsTrail(unsigned char byte) {
  return byte >= 0x40 && byte <= 0xFE && byte != 0x7F;
}

// Reads one code point of strict UTF-8 at text[*pos]; false on a malformed,
// overlong or surrogate sequence or one beyond U+10FFFF.
bool ReadUtf8(std::string_view text, size_t* pos, char32_t* code_point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(*pos);
  size_t length;
  char32_t value;
  char32_t minimum;
  if (first < 0x80) {
    *code_point = first;
    *pos += 1;
    return true;
  } else if ((first & 0xE0) == 0xC0) {
    length = 2, value = first & 0x1F, minimum = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, value = first & 0x0F, minimum = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, value = first & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (text.size() - *pos < length) return false;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(*pos + i);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *code_point = value;
  *pos += length;
  return true;
}

}  // namespace

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string GbkToUtf8(std::string_view gbk) {
  std::string out;
  out.reserve(gbk.size() + gbk.size() / 2);
  // Made at the first byte above ASCII: most texts never need it.
  std::optional<GbkCodec> codec;
  for (size_t i = 0; i < gbk.size();) {
    const unsigned char byte = static_cast<unsigned char>(gbk[i]);
    if (byte < 0x80) {
      if (byte == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    if (!codec) codec.emplace();
    // A pair when the next byte can trail; 0x80 (the euro sign in code page
    // 936) and 0xFF stand alone and go to the platform as one byte.
    const size_t size =
        IsLead(byte) && i + 1 < gbk.size() && IsTrail(static_cast<unsigned char>(gbk[i + 1])) ? 2
                                                                                              : 1;
    if ((size == 2 || !IsLead(byte)) && codec->Decode(gbk.data() + i, size, &out)) {
      i += size;
    } else {
      AppendEscapedByte(byte, &out);
      ++i;
    }
  }
  return out;
}

std::string BytesToShownUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t start = pos;
    char32_t cp;
    if (!ReadUtf8(bytes, &pos, &cp)) {
      AppendEscapedByte(static_cast<unsigned char>(bytes[start]), &out);
      pos = start + 1;
      continue;
    }
    if (cp == '\\') out.push_back('\\');
    out.append(bytes.substr(start, pos - start));
  }
  return out;
}

bool Utf8ToGbk(std::string_view utf8, std::string* gbk, std::string* error) {
  std::string out;
  out.reserve(utf8.size());
  GbkCodec codec;
  for (size_t pos = 0; pos < utf8.size();) {
    const size_t start = pos;
    char32_t cp;
    if (!ReadUtf8(utf8, &pos, &cp)) {
      *error = "the text is not valid UTF-8 (at byte " + std::to_string(start + 1) + ")";
      return false;
    }
    if (cp == 0) {
      *error = "the text holds a NUL character";
      return false;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (!codec.Encode(cp, &out)) {
      *error = "GBK has no code for the character \"" +
               std::string(utf8.substr(start, pos - start)) + "\"";
      return false;
    }
  }
  *gbk = std::move(out);
  return true;
}

std::string_view FieldText(const char* field, size_t size) {
  const void* nul = std::memchr(field, '\0', size);
  return std::string_view(field, nul ? static_cast<const char*>(nul) - field : size);
}

std::string TerminalSafe(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(utf8[i]);
    if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
      out.push_back('\n');
      ++i;
    } else if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
      AppendEscapedByte(c, &out);
    } else if (c == 0xC2 && i + 1 < utf8.size() &&
               static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
      // U+0080..U+009F: the C1 controls, which some terminals obey.
      AppendEscapedByte(static_cast<unsigned char>(utf8[i + 1]), &out);
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace vexa::text
