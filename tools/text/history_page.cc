// The history page's markup. Every text that comes from the history file or
// from a peer passes HtmlEscaped before it is written; the page's own markup
// is fixed here.
#include "tools/text/history_page.h"

#include "tools/text/gbk_text.h"

namespace vexa::text {

namespace {

// The page's look: 16 px type with room between the lines, a measure that
// stays readable on a wide window, and fonts that hold Chinese characters
// named before the generic family.
constexpr std::string_view kStyle =
    "body{font:16px/1.5 \"Noto Sans CJK SC\",\"Noto Sans SC\",\"WenQuanYi Zen Hei\",\"WenQuanYi "
    "Micro Hei\","
    "\"Microsoft YaHei\",\"PingFang SC\",sans-serif;color:#222;background:#fff;"
    "max-width:44em;margin:0 auto;padding:1em}"
    "h1{font-size:1.5em;font-weight:600;margin:0 0 .2em}"
    "p.count{color:#666;margin:0 0 1em}"
    "article{padding:.5em .75em;border-radius:4px}"
    "article:nth-of-type(even){background:#f2f5f9}"
    "header{color:#555}"
    "header b{color:#234;font-weight:600}"
    "time{margin-left:.5em;font-size:.875em}"
    "article p{margin:.2em 0 0;white-space:pre-wrap;overflow-wrap:anywhere}";

// A text of the file, GBK, as the page shows it (without its markup).
std::string Shown(std::string_view gbk) {
  return HtmlEscaped(TerminalSafe(GbkToUtf8(gbk)));
}

// A message: shown, with each line break as <br>.
std::string ShownMessage(std::string_view gbk) {
  const std::string shown = Shown(gbk);
  std::string out;
  out.reserve(shown.size());
  for (char c : shown) {
    if (c == '\n') {
      out += "<br>";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string HtmlEscaped(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string HistoryPage(std::string_view peer, const std::vector<HistoryEntry>& entries) {
  const std::string title = "Chat history with " + HtmlEscaped(TerminalSafe(peer));
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"zh-Hans\">\n<head>\n<meta charset=\"utf-8\">\n";
  // Defence in depth: even a text that escaped the escaping runs nothing and
  // fetches nothing.
  page +=
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>" + title + "</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<h1>" + title + "</h1>\n";
  page += "<p class=\"count\">" + std::to_string(entries.size()) +
          (entries.size() == 1 ? " message" : " messages") + "</p>\n";
  for (const HistoryEntry& e : entries) {
    page += "<article><header><b>" + Shown(e.name) + "</b>";
    if (e.has_time) page += "<time>" + Shown(e.time) + "</time>";
    page += "</header><p>" + ShownMessage(e.text) + "</p></article>\n";
  }
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace vexa::text
