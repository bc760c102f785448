// Reading and checking the option values every mode shares.
#include "bot/options/option_values.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "hostkit/text_helpers.h"

namespace zvdice::bot {

namespace po = boost::program_options;

namespace {

constexpr std::uint64_t kHour = 3600;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::uint64_t kWeek = 7 * kDay;
constexpr double kLongestSeconds = 3600;

std::string_view trim(std::string_view text) { return hostkit::trimBlanks(text, " \t\r"); }

// "604800 (a week)"
std::string secondsText(std::uint64_t seconds) {
    const std::string number = std::to_string(seconds);
    if (seconds == kWeek) return number + " (a week)";
    if (seconds == kDay) return number + " (a day)";
    if (seconds == kHour) return number + " (an hour)";
    return number;
}

// "0.001", "3600", "1.5"
std::string numberText(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

}  // namespace

void validate(boost::any& stored, const std::vector<std::string>& tokens, WholeNumber*, int) {
    po::validators::check_first_occurrence(stored);
    const std::string& text = po::validators::get_single_string(tokens);
    const auto number = hostkit::parseNumber<std::uint64_t>(trim(text));
    if (!number) throw po::invalid_option_value(text);
    stored = WholeNumber{*number};
}

void validate(boost::any& stored, const std::vector<std::string>& tokens, Decimal*, int) {
    po::validators::check_first_occurrence(stored);
    const std::string& text = po::validators::get_single_string(tokens);
    const std::string_view digits = trim(text);
    const std::size_t dot = digits.find('.');
    const bool wellFormed =
        !digits.empty() && digits != "." &&
        digits.find_first_not_of("0123456789.") == std::string_view::npos &&
        (dot == std::string_view::npos || digits.find('.', dot + 1) == std::string_view::npos) &&
        digits.size() <= 32;
    if (!wellFormed) throw po::invalid_option_value(text);
    stored = Decimal{std::stod(std::string(digits))};
}

po::typed_value<WholeNumber>* wholeNumber(std::uint64_t byDefault) {
    return po::value<WholeNumber>()->default_value(WholeNumber{byDefault},
                                                   std::to_string(byDefault));
}

po::typed_value<Decimal>* decimal(std::string_view byDefault) {
    Decimal value;
    std::vector<std::string> tokens{std::string(byDefault)};
    boost::any parsed;
    validate(parsed, tokens, &value, 0);
    return po::value<Decimal>()->default_value(boost::any_cast<Decimal>(parsed),
                                               std::string(byDefault));
}

OptionRefusal::OptionRefusal(const po::parsed_options& commandLine, const IniOrigins& ini)
    : ini_(ini) {
    for (const auto& option : commandLine.options) fromCommandLine_.push_back(option.string_key);
}

void OptionRefusal::operator()(const std::string& option, const std::string& why,
                               std::string_view value) const {
    const bool onCommandLine = std::find(fromCommandLine_.begin(), fromCommandLine_.end(),
                                         option) != fromCommandLine_.end();
    if (!onCommandLine) {
        if (const auto where = ini_.where(option, value)) {
            throw po::error(*where + ": " + option + " " + why);
        }
    }
    throw po::error("--" + option + " " + why);
}

namespace {

po::variables_map storedValues(const po::parsed_options& commandLine) {
    po::variables_map values;
    po::store(commandLine, values);
    return values;
}

IniOrigins storedIniFile(const po::options_description& options, po::variables_map& values) {
    if (values.count("help") || !values.count("config")) return {};
    return storeIniFile(values["config"].as<std::string>(), options, values);
}

}  // namespace

ReadOptions::ReadOptions(int argc, const char* const* argv, const po::options_description& options)
    : ReadOptions(po::command_line_parser(argc, argv)
                      .options(options)
                      .style(po::command_line_style::default_style &
                             ~po::command_line_style::allow_guessing)
                      .run(),
                  options) {}

ReadOptions::ReadOptions(const po::parsed_options& commandLine,
                         const po::options_description& options)
    : values(storedValues(commandLine)),
      ini(storedIniFile(options, values)),
      refuse(commandLine, ini) {
    if (!helpAsked()) po::notify(values);
}

std::uint64_t wholeNumberIn(const po::variables_map& values, const std::string& option,
                            std::uint64_t least, std::uint64_t most, const OptionRefusal& refuse) {
    const std::uint64_t number = values[option].as<WholeNumber>().value;
    if (number < least || number > most) {
        refuse(option, least == 0 ? "takes at most " + std::to_string(most)
                                  : "takes whole numbers from " + std::to_string(least) + " to " +
                                        std::to_string(most));
    }
    return number;
}

std::chrono::seconds wholeSecondsIn(const po::variables_map& values, const std::string& option,
                                    std::uint64_t least, std::uint64_t most,
                                    const OptionRefusal& refuse) {
    const std::uint64_t seconds = values[option].as<WholeNumber>().value;
    if (seconds < least || seconds > most) {
        refuse(option,
               "takes whole seconds from " + std::to_string(least) + " to " + secondsText(most));
    }
    return std::chrono::seconds(seconds);
}

std::chrono::milliseconds secondsIn(const po::variables_map& values, const std::string& option,
                                    const OptionRefusal& refuse) {
    const double seconds = values[option].as<Decimal>().value;
    const auto milliseconds = std::llround(seconds * 1000);
    if (milliseconds < 1 || seconds > kLongestSeconds) {
        refuse(option, "takes seconds from 0.001 to " + numberText(kLongestSeconds));
    }
    return std::chrono::milliseconds(milliseconds);
}

double decimalIn(const po::variables_map& values, const std::string& option, double least,
                 double most, const OptionRefusal& refuse) {
    const double number = values[option].as<Decimal>().value;
    if (number < least || number > most) {
        refuse(option, "takes numbers from " + numberText(least) + " to " + numberText(most));
    }
    return number;
}

std::optional<HostPort> parseHostPort(std::string_view text) {
    HostPort address;
    std::string_view port;
    bool portGiven = false;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            portGiven = true;
        }
    } else if (text.find(':') != text.rfind(':')) {
        address.host = std::string(text);  // a bare IPv6 address
    } else {
        const std::size_t colon = text.find(':');
        address.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = text.substr(colon + 1);
            portGiven = true;
        }
    }
    if (address.host.empty() || address.host.find_first_of(" \t/") != std::string::npos) {
        return std::nullopt;
    }
    if (portGiven) {
        address.port = hostkit::parseNumber<std::uint16_t>(port);
        if (!address.port) return std::nullopt;
    }
    return address;
}

}  // namespace zvdice::bot
