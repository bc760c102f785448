// "#ZVmake2": the text of three background rows, one per line, in table order.
#include "module/commands/commands.h"
#include "module/plugin/reply.h"

namespace zvdice {

void appendBackgroundText(const BackgroundDraw& draw, std::string_view prefix, std::string& reply) {
    reply.append(backgroundTable[static_cast<std::size_t>(draw.rows[0])]);
    for (std::size_t i = 1; i < draw.rows.size(); ++i) {
        appendLine(reply, prefix, backgroundTable[static_cast<std::size_t>(draw.rows[i])]);
    }
}

}  // namespace zvdice
