// Windows test program: plays HexChat for zvdice-hexchat.dll and records what the plug-in asks.
//
// Usage: zvdice_hexchat_host PATH-OF-zvdice-hexchat.dll
//        zvdice_hexchat_host PATH-OF-zvdice-hexchat.dll --expect-message TEXT
//
// It fills HexChat's function table with functions of its own (hooks, plug-in
// preferences, windows, the user list, commands and printed text are kept in
// memory), calls hexchat_plugin_init, and types /zvdice commands and feeds
// PRIVMSG lines through the hooks the plug-in registered, each followed by
// one turn of the plug-in's timers. For each message it
// reads the clock before and after and prints one line, all text in hex: the
// message and the commands the plug-in gave. The Linux side recomputes the
// answer for each second in between and compares the commands byte for byte.
// With --expect-message the module is missing or broken: the plug-in must say
// TEXT in the window, give no command for a dice roll, and not fail.

// clang-format off
// Before <windows.h>, which defines WIN32: with it the header would turn
// HexChat's function names into calls through a handle named `ph`.
#include "hexchat-plugin.h"
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char kOwnNick[] = "hexuser";
constexpr char kOwnUserAtHost[] = "hexuser@wine.example";
constexpr std::size_t kWords = 32;  // HexChat hands hooks 32 words, empty past the last

using WordCallback = int (*)(char* word[], char* word_eol[], void* userData);
using PrintCallback = int (*)(char* word[], void* userData);
using TimerCallback = int (*)(void* userData);

struct Hook {
    std::string kind;  // "server", "print", "command" or "timer"
    std::string name;
    WordCallback words = nullptr;
    PrintCallback print = nullptr;
    void* userData = nullptr;
    TimerCallback timer = nullptr;
};

struct Window {
    std::string name;  // a channel, a nick, or "" for the server window
};

struct UserList {
    bool started = false;
    bool done = false;
};

// Everything the plug-in did to "HexChat".
struct HostState {
    std::vector<std::unique_ptr<Hook>> hooks;
    std::map<std::string, std::string> prefs;
    std::vector<std::unique_ptr<Window>> windows;
    Window* current = nullptr;
    std::vector<std::string> commands;  // "<window>\t<command>"
    std::vector<std::string> printed;
    std::vector<std::unique_ptr<UserList>> lists;
    std::string network = "wine.example";  // of every window
};
HostState state;

std::string formatted(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    return text;
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.data(), static_cast<int>(a.size()),
                          b.data(), static_cast<int>(b.size())) == CSTR_EQUAL;
}

Window* windowNamed(const std::string& name) {
    for (auto& window : state.windows) {
        if (equalIgnoringCase(window->name, name)) return window.get();
    }
    state.windows.push_back(std::make_unique<Window>(Window{name}));
    return state.windows.back().get();
}

hexchat_hook* addHook(Hook hook) {
    state.hooks.push_back(std::make_unique<Hook>(std::move(hook)));
    return reinterpret_cast<hexchat_hook*>(state.hooks.back().get());
}

hexchat_hook* hookCommand(hexchat_plugin*, const char* name, int, WordCallback callback,
                          const char*, void* userData) {
    return addHook({"command", name, callback, nullptr, userData});
}

hexchat_hook* hookServer(hexchat_plugin*, const char* name, int, WordCallback callback,
                         void* userData) {
    return addHook({"server", name, callback, nullptr, userData});
}

hexchat_hook* hookPrint(hexchat_plugin*, const char* name, int, PrintCallback callback,
                        void* userData) {
    return addHook({"print", name, nullptr, callback, userData});
}

hexchat_hook* hookTimer(hexchat_plugin*, int, TimerCallback callback, void* userData) {
    return addHook({"timer", "", nullptr, nullptr, userData, callback});
}

// HexChat's next turn: every timer runs once; one that returns 0 is removed.
// A timer may add another, which waits for the turn after.
void runTimers() {
    const std::size_t count = state.hooks.size();
    for (std::size_t i = 0; i < count; ++i) {
        Hook& hook = *state.hooks[i];
        if (hook.kind == "timer" && hook.timer(hook.userData) == 0) hook.kind = "removed";
    }
}

void* unhook(hexchat_plugin*, hexchat_hook* hook) {
    for (auto& kept : state.hooks) {
        if (reinterpret_cast<hexchat_hook*>(kept.get()) == hook) kept->kind = "removed";
    }
    return nullptr;
}

void print(hexchat_plugin*, const char* text) { state.printed.push_back(text); }

void printFormatted(hexchat_plugin*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    state.printed.push_back(formatted(format, arguments));
    va_end(arguments);
}

void command(hexchat_plugin*, const char* text) {
    state.commands.push_back(state.current->name + "\t" + text);
}

void commandFormatted(hexchat_plugin*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    state.commands.push_back(state.current->name + "\t" + formatted(format, arguments));
    va_end(arguments);
}

int nickCompare(hexchat_plugin*, const char* a, const char* b) {
    return equalIgnoringCase(a, b) ? 0 : (std::string(a) < std::string(b) ? -1 : 1);
}

int setContext(hexchat_plugin*, hexchat_context* context) {
    if (context == nullptr) return 0;
    state.current = reinterpret_cast<Window*>(context);
    return 1;
}

hexchat_context* findContext(hexchat_plugin*, const char*, const char* name) {
    return reinterpret_cast<hexchat_context*>(windowNamed(name != nullptr ? name : ""));
}

hexchat_context* getContext(hexchat_plugin*) {
    return reinterpret_cast<hexchat_context*>(state.current);
}

const char* getInfo(hexchat_plugin*, const char* id) {
    const std::string what = id;
    if (what == "nick") return kOwnNick;
    if (what == "channel") return state.current->name.c_str();
    if (what == "network" || what == "server") return state.network.c_str();
    return nullptr;
}

int getPrefs(hexchat_plugin*, const char*, const char**, int*) { return 0; }

// The user list of a channel window holds us alone, as HexChat knows us.
hexchat_list* listGet(hexchat_plugin*, const char* name) {
    if (std::string(name) != "users" || state.current->name.empty()) return nullptr;
    state.lists.push_back(std::make_unique<UserList>());
    return reinterpret_cast<hexchat_list*>(state.lists.back().get());
}

void listFree(hexchat_plugin*, hexchat_list*) {}

int listNext(hexchat_plugin*, hexchat_list* list) {
    auto* users = reinterpret_cast<UserList*>(list);
    if (users->started) users->done = true;
    users->started = true;
    return users->done ? 0 : 1;
}

const char* listString(hexchat_plugin*, hexchat_list* list, const char* name) {
    if (reinterpret_cast<UserList*>(list)->done) return nullptr;
    const std::string field = name;
    if (field == "nick") return kOwnNick;
    if (field == "host") return kOwnUserAtHost;
    return nullptr;
}

int emitPrint(hexchat_plugin*, const char* event, ...) {
    std::string shown = event;
    va_list arguments;
    va_start(arguments, event);
    while (const char* argument = va_arg(arguments, const char*))
        shown += std::string("\t") + argument;
    va_end(arguments);
    state.printed.push_back(shown);
    return 1;
}

int prefSetString(hexchat_plugin*, const char* name, const char* value) {
    state.prefs[name] = value;
    return 1;
}

int prefGetString(hexchat_plugin*, const char* name, char* destination) {
    const auto found = state.prefs.find(name);
    if (found == state.prefs.end()) return 0;
    std::snprintf(destination, 512, "%s", found->second.c_str());
    return 1;
}

int prefDelete(hexchat_plugin*, const char* name) {
    state.prefs.erase(name);
    return 1;
}

int prefList(hexchat_plugin*, char* destination) {
    std::string names;
    for (const auto& [name, value] : state.prefs) names += name + ",";
    std::snprintf(destination, 4096, "%s", names.c_str());
    return 1;
}

hexchat_plugin makeHandle() {
    hexchat_plugin handle{};
    handle.hexchat_hook_command = hookCommand;
    handle.hexchat_hook_server = hookServer;
    handle.hexchat_hook_print = hookPrint;
    handle.hexchat_hook_timer = hookTimer;
    handle.hexchat_unhook = unhook;
    handle.hexchat_print = print;
    handle.hexchat_printf = printFormatted;
    handle.hexchat_command = command;
    handle.hexchat_commandf = commandFormatted;
    handle.hexchat_nickcmp = nickCompare;
    handle.hexchat_set_context = setContext;
    handle.hexchat_find_context = findContext;
    handle.hexchat_get_context = getContext;
    handle.hexchat_get_info = getInfo;
    handle.hexchat_get_prefs = getPrefs;
    handle.hexchat_list_get = listGet;
    handle.hexchat_list_free = listFree;
    handle.hexchat_list_next = listNext;
    handle.hexchat_list_str = listString;
    handle.hexchat_emit_print = emitPrint;
    handle.hexchat_pluginpref_set_str = prefSetString;
    handle.hexchat_pluginpref_get_str = prefGetString;
    handle.hexchat_pluginpref_delete = prefDelete;
    handle.hexchat_pluginpref_list = prefList;
    return handle;
}

// HexChat's word and word_eol arrays: word[1] is the first word, word_eol[i]
// the text from word i to the end.
struct Words {
    // A server line or a typed command, cut at spaces.
    explicit Words(const std::string& line) : text(line) {
        std::size_t at = 0;
        std::vector<std::size_t> starts;
        while (at < text.size() && starts.size() < kWords - 1) {
            starts.push_back(at);
            const std::size_t space = text.find(' ', at);
            if (space == std::string::npos) break;
            at = space + 1;
        }
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
            words[i + 1] = text.substr(starts[i], end - starts[i]);
            rests[i + 1] = text.substr(starts[i]);
        }
        point();
    }
    Words(const Words&) = delete;
    Words& operator=(const Words&) = delete;
    // A print event's arguments, each a word of its own.
    explicit Words(const std::vector<std::string>& arguments) {
        for (std::size_t i = 0; i < arguments.size() && i + 1 < kWords; ++i) {
            words[i + 1] = arguments[i];
        }
        point();
    }
    void point() {
        for (std::size_t i = 0; i < kWords; ++i) {
            word[i] = words[i].data();
            wordEol[i] = rests[i].data();
        }
    }
    std::string text;
    std::string words[kWords];
    std::string rests[kWords];
    char* word[kWords];
    char* wordEol[kWords];
};

// By index: a hook may add another (a timer), which moves the list.
void runHooks(const std::string& kind, const std::string& name, Words& words) {
    const std::size_t count = state.hooks.size();
    for (std::size_t i = 0; i < count; ++i) {
        const Hook& hook = *state.hooks[i];
        if (hook.kind != kind || !equalIgnoringCase(hook.name, name)) continue;
        if (hook.words != nullptr) hook.words(words.word, words.wordEol, hook.userData);
        if (hook.print != nullptr) hook.print(words.word, hook.userData);
    }
}

void typeCommand(const std::string& window, const std::string& text) {
    state.current = windowNamed(window);
    Words words(text);
    runHooks("command", words.words[1], words);
    runTimers();
}

void printHex(const char* key, const std::string& bytes) {
    std::printf(" %s ", key);
    if (bytes.empty()) std::printf("-");
    for (const unsigned char byte : bytes) std::printf("%02x", byte);
}

// One message through the plug-in, and what it asked HexChat to send.
void offer(const std::string& name, const std::string& expect, const std::string& nick,
           const std::string& replyTarget, const std::string& message, const std::string& kind,
           const std::string& line, const std::string& window) {
    state.commands.clear();
    state.current = windowNamed(window);
    Words words = kind == "own" ? Words(std::vector<std::string>{nick, message}) : Words(line);
    const std::time_t before = std::time(nullptr);
    if (kind == "server") runHooks("server", "PRIVMSG", words);
    if (kind == "own") runHooks("print", "Your Message", words);
    runTimers();
    const std::time_t after = std::time(nullptr);
    std::printf("case");
    printHex("name", name);
    std::printf(" expect %s before %lld after %lld", expect.c_str(), static_cast<long long>(before),
                static_cast<long long>(after));
    printHex("nick", nick);
    printHex("target", replyTarget);
    printHex("message", message);
    std::printf(" commands %zu", state.commands.size());
    for (const auto& sent : state.commands) printHex("command", sent);
    std::printf("\n");
}

std::wstring widePath(const char* path) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), size);
    wide.resize(wide.size() - 1);
    return wide;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--expect-message")) {
        std::fprintf(stderr, "usage: zvdice_hexchat_host PLUGIN.dll [--expect-message TEXT]\n");
        return 2;
    }
    _setmode(_fileno(stdout), _O_BINARY);
    const HMODULE plugin = LoadLibraryW(widePath(argv[1]).c_str());
    if (plugin == nullptr) {
        std::fprintf(stderr, "zvdice_hexchat_host: cannot load %s, error %lu\n", argv[1],
                     GetLastError());
        return 3;
    }
    using Init = int (*)(hexchat_plugin*, char**, char**, char**, char*);
    using Deinit = int (*)(hexchat_plugin*);
    const auto init = reinterpret_cast<Init>(
        reinterpret_cast<void*>(GetProcAddress(plugin, "hexchat_plugin_init")));
    const auto deinit = reinterpret_cast<Deinit>(
        reinterpret_cast<void*>(GetProcAddress(plugin, "hexchat_plugin_deinit")));
    if (init == nullptr || deinit == nullptr) {
        std::fprintf(stderr, "zvdice_hexchat_host: the plug-in lacks its entry points\n");
        return 3;
    }

    hexchat_plugin handle = makeHandle();
    state.current = windowNamed("");
    char* name = nullptr;
    char* description = nullptr;
    char* version = nullptr;
    if (init(&handle, &name, &description, &version, nullptr) != 1) {
        std::fprintf(stderr, "zvdice_hexchat_host: hexchat_plugin_init failed\n");
        return 4;
    }
    std::printf("plugin %s %s\n", name, version);

    const std::string player = ":alice!alice@player.example PRIVMSG ";
    int status = 0;
    if (argc == 4) {
        // No module: a clear word in the window, silence, and no crash.
        typeCommand("#table", "zvdice on #table");
        offer("no module", "none", "alice", "#table", "#ZVmake1", "server",
              player + "#table :#ZVmake1", "");
        bool said = false;
        for (const auto& text : state.printed)
            said = said || text.find(argv[3]) != std::string::npos;
        if (!said || !state.commands.empty()) status = 5;
    } else {
        typeCommand("#table", "zvdice on");
        // #テーブル, enabled from another window.
        typeCommand("", "zvdice on #\xE3\x83\x86\xE3\x83\xBC\xE3\x83\x96\xE3\x83\xAB");
        const std::string japaneseTable = "#\xE3\x83\x86\xE3\x83\xBC\xE3\x83\x96\xE3\x83\xAB";
        offer("ability roll", "reply", "alice", "#table", "#ZVmake1", "server",
              player + "#table :#ZVmake1", "");
        offer("damage", "reply", "alice", "#table", "#ZVdamage 5 3", "server",
              player + "#table :#ZVdamage 5 3", "");
        offer("background draw", "reply", "alice", "#table", "#ZVmake2", "server",
              player + "#table :#ZVmake2", "");
        offer("pool of 250 dice", "lines", "alice", "#table", "#ZVdamage 250 3 300", "server",
              player + "#table :#ZVdamage 250 3 300", "");
        offer("not a command", "none", "alice", "#table", "hello", "server",
              player + "#table :hello", "");
        offer("ctcp action", "none", "alice", "#table",
              "\x01"
              "ACTION #ZVmake1\x01",
              "server",
              player +
                  "#table :\x01"
                  "ACTION #ZVmake1\x01",
              "");
        offer("channel not enabled", "none", "alice", "#other", "#ZVmake1", "server",
              player + "#other :#ZVmake1", "");
        // プレイヤー in #テーブル: names the module gets in CP932.
        const std::string japanese = "\xE3\x83\x97\xE3\x83\xAC\xE3\x82\xA4\xE3\x83\xA4\xE3\x83\xBC";
        offer("japanese names", "reply", japanese, japaneseTable, "#ZVdamage 6 4", "server",
              ":" + japanese + "!p@player.example PRIVMSG " + japaneseTable + " :#ZVdamage 6 4",
              "");
        // A byte that is not UTF-8 and a character CP932 lacks, in the name the reply repeats.
        const std::string oddNick =
            "b\xFFo\xF0\x9F\x8E\xB2"
            "b";
        offer("unconvertible name", "reply", oddNick, "#table", "#ZVmake1", "server",
              ":" + oddNick + "!b@player.example PRIVMSG #table :#ZVmake1", "");
        offer("own message", "reply", kOwnNick, "#table", "#ZVdamage 4 4", "own", "", "#table");
        offer("private roll while off", "none", "carol", "carol", "#ZVmake1", "server",
              ":carol!carol@player.example PRIVMSG hexuser :#ZVmake1", "");
        typeCommand("#table", "zvdice private on");
        offer("private roll", "reply", "carol", "carol", "#ZVmake1", "server",
              ":carol!carol@player.example PRIVMSG hexuser :#ZVmake1", "");
        typeCommand("#table", "zvdice off");
        offer("after off", "none", "dave", "#table", "#ZVmake1", "server",
              ":dave!dave@player.example PRIVMSG #table :#ZVmake1", "");
        state.network = "other.example";
        offer("enabled channel's name on another network", "none", "alice", japaneseTable,
              "#ZVmake1", "server", player + japaneseTable + " :#ZVmake1", "");
        state.network = "wine.example";
        // More channels than one stored value of 511 bytes holds, read back by
        // the plug-in loaded again.
        std::string last;
        for (int i = 0; i < 20; ++i) {
            last = "#a-rather-long-channel-name-for-a-table-of-players-" + std::to_string(i);
            typeCommand("", "zvdice on " + last);
        }
        if (deinit(&handle) != 1 || init(&handle, &name, &description, &version, nullptr) != 1) {
            status = 4;
        }
        offer("last of many channels after a reload", "reply", "alice", last, "#ZVmake1", "server",
              player + last + " :#ZVmake1", "");
    }
    if (deinit(&handle) != 1) status = 4;
    for (const auto& text : state.printed) {
        std::printf("printed");
        printHex("text", text);
        std::printf("\n");
    }
    std::printf("end\n");
    FreeLibrary(plugin);
    return status;
}
