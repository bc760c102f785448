// The forms of a command this host rewrites, and how it describes them.
#include "bot/api/roll_command.h"

#include <algorithm>
#include <vector>

#include "bot/api/dice/common_dice.h"
#include "hostkit/text_helpers.h"
#include "module/commands/commands.h"
#include "module/plugin/tokenizer.h"

namespace zvdice::bot::api {

namespace {

constexpr char kSecretMark = 'S';
constexpr char kCommandMark = '#';
constexpr std::size_t kFewestNumbers = 2;  // the dice and the target
constexpr std::size_t kMostNumbers = 4;    // with the threshold and the bonus dice
// The module's whitespace, for a character class of the pattern.
constexpr std::string_view kWhitespaceClass = "[\\t\\n\\v\\f\\r ]";

std::vector<std::string_view> wordsOf(Command command) {
    std::vector<std::string_view> words;
    for (const auto& entry : kCommandWords) {
        if (entry.command == command) words.push_back(entry.word);
    }
    return words;
}

// "5,3,1,6" as "5 3 1 6", or nothing when it is not two to four digit
// strings separated by single commas.
std::optional<std::string> spacedNumbers(std::string_view numbers) {
    std::string spaced;
    std::size_t count = 0;
    while (true) {
        const std::size_t comma = numbers.find(',');
        const std::string_view number = numbers.substr(0, comma);
        if (number.empty() || !isDecimalToken(number) || ++count > kMostNumbers) {
            return std::nullopt;
        }
        spaced += ' ';
        spaced += number;
        if (comma == std::string_view::npos) break;
        numbers.remove_prefix(comma + 1);
    }
    if (count < kFewestNumbers) return std::nullopt;
    return spaced;
}

// The command without its secret mark ("S" or "s" before the '#').
std::string_view withoutSecretMark(std::string_view text, bool& secret) {
    if (text.size() > 1 && (text[0] == kSecretMark || text[0] == kSecretMark + ('a' - 'A')) &&
        text[1] == kCommandMark) {
        secret = true;
        text.remove_prefix(1);
    }
    return text;
}

std::string escapeForPattern(std::string_view word) {
    std::string escaped;
    for (const char character : word) {
        if (std::string_view("\\^$.|?*+()[]{}/").find(character) != std::string_view::npos) {
            escaped += '\\';
        }
        escaped += character;
    }
    return escaped;
}

}  // namespace

RollCommand readRollCommand(std::string_view command) {
    RollCommand roll;
    const std::string_view text = withoutSecretMark(trimWhitespace(command), roll.secret);
    const std::string_view first = firstToken(text);
    for (const auto& entry : kCommandWords) {
        const std::string_view word = entry.word;
        if (entry.command != Command::damagePool || first.size() <= word.size() ||
            !hostkit::startsWithIgnoringAsciiCase(first, word)) {
            continue;
        }
        if (auto numbers = spacedNumbers(first.substr(word.size()))) {
            roll.message = std::string(word) + *numbers;
            return roll;
        }
    }
    // The module knows its words in their own case only.
    for (const auto& entry : kCommandWords) {
        if (first.size() == entry.word.size() &&
            hostkit::startsWithIgnoringAsciiCase(first, entry.word)) {
            roll.message = std::string(entry.word) + std::string(text.substr(first.size()));
            return roll;
        }
    }
    roll.message = std::string(text);
    return roll;
}

bool namesZvdiceCommand(std::string_view command) {
    bool secret = false;
    const std::string_view first = firstToken(withoutSecretMark(trimWhitespace(command), secret));
    return std::any_of(kCommandWords.begin(), kCommandWords.end(), [first](const auto& entry) {
        return hostkit::startsWithIgnoringAsciiCase(first, entry.word);
    });
}

namespace {

// The commands every BCDice system answers, as far as their start tells:
// a number or a sign (2D6, (1+2)D6, 3B6, 10+5), D66, C(...), choice[...].
constexpr std::string_view kCommonDiceStarts = "[+\\-(]*\\d|D\\d|C\\(|CHOICE";

// `alternatives` behind the secret mark and a repeat ("x3 ", "rep3 "), at
// the start of a line.
std::string framedPattern(const std::string& alternatives) {
    const std::string blank(kWhitespaceClass);
    return "^" + blank + "*" + kSecretMark + "?(?:(?:x|rep)\\d+" + blank + "+" + kSecretMark +
           "?)?(?:" + alternatives + ")";
}

}  // namespace

std::string commandPattern() {
    const std::string blank(kWhitespaceClass);
    const std::string wordEnd = "(?:" + blank + "|$)";
    std::string alternatives;
    for (const auto& entry : kCommandWords) {
        if (!alternatives.empty()) alternatives += '|';
        alternatives += escapeForPattern(entry.word);
        if (entry.command == Command::damagePool) {
            alternatives += "(?:" + blank + "+\\d+" + blank + "+\\d+|\\d+(?:,\\d+){" +
                            std::to_string(kFewestNumbers - 1) + "," +
                            std::to_string(kMostNumbers - 1) + "})";
        }
        alternatives += wordEnd;
    }
    return framedPattern(alternatives + "|" + std::string(kCommonDiceStarts));
}

std::string commonDicePattern() { return framedPattern(std::string(kCommonDiceStarts)); }

std::string helpMessage() {
    const std::string abilities(wordsOf(Command::abilityRoll).front());
    const std::string backgrounds(wordsOf(Command::backgroundDraw).front());
    const auto damageWords = wordsOf(Command::damagePool);
    const std::string damage(damageWords.front());

    std::string help =
        "ZVdice のダイスコマンドです（英字の大文字と小文字は区別しません: #zvmake1 "
        "も同じです）。\n";
    help += abilities + " : 能力値" + std::to_string(kAbilityCount) + "つ（各" +
            std::to_string(kDicePerAbility) + "D6、小さい順）と所持金を決めます。\n";
    help += backgrounds + " : 背景表（" + std::to_string(kBackgroundRows) + "項目）から" +
            std::to_string(kBackgroundDraws) + "つを引き、表の順に示します。\n";
    help += damage +
            " 個数 目標値 [閾値 [追加数]] : 個数だけD6を振り、目標値より大きい出目1つにつき1"
            "ダメージです。6の数から1の数を引いて閾値（省略時2）以上ならクリティカルで、追加数"
            "（省略時4）のD6を足します。\n";
    for (std::size_t i = 1; i < damageWords.size(); ++i) {
        help += std::string(damageWords[i]) + " は " + damage + " と同じです。\n";
    }
    help += "1語でも書けます: " + damage + "5,3 / " + damage + "5,3,1,6";
    for (std::size_t i = 1; i < damageWords.size(); ++i) {
        help += "、" + std::string(damageWords[i]) + "5,3";
    }
    help += "\n";
    help += std::string("頭に ") + kSecretMark +
            " を付けるとシークレットダイスです: " + kSecretMark + abilities + "\n";
    help += "頭に x3 や rep3 を付けると3回振ります（" + std::to_string(kMostRepeats) +
            "回まで）: x3 " + damage + "5,3\n";
    help +=
        "出目は振った時刻（秒）で決まります。同じコマンドを同じ秒に続けて振ると、次の空いている秒ま"
        "で"
        "待ってから振るので、同じ出目が並ぶことはありません。応答ヘッダー ZVdice-Second（秒）と "
        "ZVdice-Command（コマンド）から zvdice-bot replay で同じ結果を計算できます。\n";
    return help;
}

}  // namespace zvdice::bot::api
