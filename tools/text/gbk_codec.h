// The platform's converter for single GBK characters, used by gbk_text.cc:
// iconv on POSIX, the system's code page 936 on Windows.
#ifndef VEXA_TOOLS_TEXT_GBK_CODEC_H_
#define VEXA_TOOLS_TEXT_GBK_CODEC_H_

#include <cstddef>
#include <string>

namespace vexa::text {

class GbkCodec {
 public:
  GbkCodec();
  ~GbkCodec();
  GbkCodec(const GbkCodec&) = delete;
  GbkCodec& operator=(const GbkCodec&) = delete;

  // Appends the UTF-8 form of the one GBK character in seq (1 or 2 bytes).
  // Returns false, appending nothing, when seq is not exactly one character.
  bool Decode(const char* seq, size_t size, std::string* utf8);
  // Appends the GBK bytes of one Unicode code point; false when GBK has none.
  bool Encode(char32_t code_point, std::string* gbk);

 private:
  void* to_utf8_ = nullptr;  // iconv descriptors on POSIX
  void* to_gbk_ = nullptr;
};

// Appends the UTF-8 form of a code point (which must be valid).
void AppendUtf8(char32_t code_point, std::string* out);

}  // namespace vexa::text

#endif  // VEXA_TOOLS_TEXT_GBK_CODEC_H_
