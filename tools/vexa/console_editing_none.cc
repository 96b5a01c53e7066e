// Where libedit is not available (Windows): no line-editing console; vexa
// reads plain lines.
#include "tools/vexa/console.h"

namespace vexa::cli {

std::unique_ptr<Console> MakeEditingConsole(Inbox*, const std::string&, const std::string&) {
  return nullptr;
}

}  // namespace vexa::cli
