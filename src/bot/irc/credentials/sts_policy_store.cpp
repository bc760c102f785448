// The file of STS policies learnt across runs, and where the bot keeps its state.
#include "bot/irc/credentials/sts_policy_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hostkit/text_helpers.h"

namespace zvdice::bot::irc {
using hostkit::parseNumber;

namespace {

constexpr const char* kFileName = "sts-policies";

struct Entry {
    std::string host;
    std::uint16_t port = 0;
    std::int64_t expiry = 0;
    std::optional<std::uint64_t> duration;  // absent in lines of older versions
};

// Host names are compared without regard to case, so they are kept in lower case.
std::string normalHost(std::string_view host) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return lower;
}

// A name with a blank or control character would break the file's lines.
bool fitsOnALine(std::string_view host) {
    return !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
    });
}

std::runtime_error fileError(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

std::vector<Entry> readEntries(const std::filesystem::path& file) {
    std::vector<Entry> entries;
    std::error_code missing;
    if (!std::filesystem::exists(file, missing) && !missing) return entries;
    std::ifstream in(file);
    if (!in) throw fileError("cannot read the STS policies in", file);
    // A line that does not parse (an editor's leftovers) is skipped rather
    // than taken to void every policy in the file.
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string host, port, expiry, duration, rest;
        if (!(fields >> host >> port >> expiry) || (fields >> duration && fields >> rest)) continue;
        const auto portNumber = parseNumber<std::uint16_t>(port);
        const auto expiryTime = parseNumber<std::int64_t>(expiry);
        if (!portNumber || *portNumber == 0 || !expiryTime) continue;
        std::optional<std::uint64_t> seconds;
        if (!duration.empty() && !(seconds = parseNumber<std::uint64_t>(duration))) continue;
        entries.push_back({normalHost(host), *portNumber, *expiryTime, seconds});
    }
    return entries;
}

void makePrivateDirectory(const std::filesystem::path& directory) {
    std::error_code ignored;
    std::filesystem::create_directories(directory.parent_path(), ignored);
    // An existing directory keeps the mode its owner gave it.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fileError("cannot make the state directory", directory);
    }
}

void writeEntriesAtomically(const std::filesystem::path& file, const std::vector<Entry>& entries) {
    std::string text;
    for (const Entry& entry : entries) {
        text += entry.host + ' ' + std::to_string(entry.port) + ' ' + std::to_string(entry.expiry);
        if (entry.duration) text += ' ' + std::to_string(*entry.duration);
        text += '\n';
    }
    std::string temporary = file.string() + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());  // mode 0600
    if (fd < 0) throw fileError("cannot write the STS policies beside", file);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool complete = written == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!complete || ::rename(temporary.c_str(), file.c_str()) != 0) {
        auto error = fileError("cannot write the STS policies to", file);
        ::unlink(temporary.c_str());
        throw error;
    }
}

}  // namespace

std::filesystem::path defaultStateDirectory(const std::function<const char*(const char*)>& getenv) {
    const auto variable = [&](const char* name) -> std::string {
        const char* value = getenv(name);
        return value ? value : "";
    };
    // systemd may list several directories, separated by colons.
    const std::string systemd = variable("STATE_DIRECTORY");
    if (!systemd.empty()) return systemd.substr(0, systemd.find(':'));
    // Relative XDG paths are invalid and must be ignored.
    const std::filesystem::path xdg = variable("XDG_STATE_HOME");
    if (xdg.is_absolute()) return xdg / "zvdice-bot";
    const std::filesystem::path home = variable("HOME");
    if (!home.empty()) return home / ".local" / "state" / "zvdice-bot";
    return {};
}

StsPolicyStore::StsPolicyStore(std::filesystem::path directory)
    : directory_(std::move(directory)), file_(directory_ / kFileName) {}

std::optional<std::uint16_t> StsPolicyStore::requiredTlsPort(std::string_view host,
                                                             std::int64_t now) const {
    if (const auto held = policyFor(host, now)) return held->port;
    return std::nullopt;
}

std::optional<StsPolicyStore::Held> StsPolicyStore::policyFor(std::string_view host,
                                                              std::int64_t now) const {
    const std::string wanted = normalHost(host);
    for (const Entry& entry : readEntries(file_)) {
        if (entry.host == wanted && entry.expiry > now) {
            return Held{entry.port, entry.expiry,
                        entry.duration.value_or(static_cast<std::uint64_t>(entry.expiry - now))};
        }
    }
    return std::nullopt;
}

void StsPolicyStore::record(std::string_view host, std::uint16_t port, std::uint64_t duration,
                            std::int64_t now) const {
    if (!fitsOnALine(host)) throw std::invalid_argument("STS policy for an unusable host name");
    if (port == 0) throw std::invalid_argument("STS policy without a port");
    const std::string key = normalHost(host);
    std::vector<Entry> entries = readEntries(file_);
    std::erase_if(entries, [&](const Entry& e) { return e.host == key || e.expiry <= now; });
    if (duration > 0) {
        const auto longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() -
                                                        std::max<std::int64_t>(now, 0));
        entries.push_back(
            {key, port, now + static_cast<std::int64_t>(std::min(duration, longest)), duration});
    }
    makePrivateDirectory(directory_);
    writeEntriesAtomically(file_, entries);
}

}  // namespace zvdice::bot::irc
