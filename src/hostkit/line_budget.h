// How many bytes of NOTICE text fit one IRC line once the server relays it
// to others: every host sizes its reply pieces with this one formula.
#pragma once

#include <cstddef>
#include <string_view>

namespace zvdice::hostkit {

// The protocol's line, CR LF included; a server may announce a longer one.
inline constexpr std::size_t kIrcLineBytes = 512;
// What a server is taken to show of us before it has said: a user name of
// ten characters and the "~" of an unchecked ident, and a host name of the
// longest usual length.
inline constexpr std::size_t kAssumedUserBytes = 11;
inline constexpr std::size_t kAssumedHostBytes = 63;

// Bytes one NOTICE text to `target` may take so that the line the server
// relays (":" nick "!" user "@" host " NOTICE " target " :" text CR LF) stays
// within `lineBytes`; zero when nothing fits.
std::size_t noticeTextBudget(std::size_t nickBytes, std::size_t userBytes, std::size_t hostBytes,
                             std::string_view target, std::size_t lineBytes = kIrcLineBytes);

}  // namespace zvdice::hostkit
