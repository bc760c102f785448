// The relayed NOTICE line, measured.
#include "hostkit/line_budget.h"

namespace zvdice::hostkit {

std::size_t noticeTextBudget(std::size_t nickBytes, std::size_t userBytes, std::size_t hostBytes,
                             std::string_view target, std::size_t lineBytes) {
    const std::size_t around = 1 + nickBytes + 1 + userBytes + 1 + hostBytes +
                               std::string_view(" NOTICE ").size() + target.size() + 2 + 2;
    return around >= lineBytes ? 0 : lineBytes - around;
}

}  // namespace zvdice::hostkit
