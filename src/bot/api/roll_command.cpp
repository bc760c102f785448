// The forms of a command this host rewrites, and how it describes them.
#include "bot/api/roll_command.h"

#include <vector>

#include "module/commands/commands.h"
#include "module/plugin/tokenizer.h"

namespace zvdice::bot::api {

namespace {

constexpr char kSecretMark = 'S';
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
    std::string_view text = trimWhitespace(command);
    if (text.size() > 1 && text[0] == kSecretMark && text[1] == '#') {
        roll.secret = true;
        text.remove_prefix(1);
    }
    const std::string_view first = firstToken(text);
    for (const std::string_view word : wordsOf(Command::damagePool)) {
        if (first.size() <= word.size() || first.substr(0, word.size()) != word) continue;
        if (auto numbers = spacedNumbers(first.substr(word.size()))) {
            roll.message = std::string(word) + *numbers;
            return roll;
        }
    }
    roll.message = std::string(text);
    return roll;
}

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
    return "^" + blank + "*" + kSecretMark + "?(?:" + alternatives + ")";
}

std::string helpMessage() {
    const std::string abilities(wordsOf(Command::abilityRoll).front());
    const std::string backgrounds(wordsOf(Command::backgroundDraw).front());
    const auto damageWords = wordsOf(Command::damagePool);
    const std::string damage(damageWords.front());

    std::string help = "ZVdice のダイスコマンドです（英字の大文字と小文字は区別します）。\n";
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
    help +=
        "出目は振った時刻（秒）で決まります。結果の second と command から zvdice-bot replay "
        "で同じ結果を計算できます。\n";
    return help;
}

}  // namespace zvdice::bot::api
