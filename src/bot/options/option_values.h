// The values zvdice-bot's modes read alike from their options: whole numbers
// and seconds within a range, HOST:PORT, and refusals that name where a value
// came from (the command line, or the INI file's line).
#pragma once

#include <boost/any.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bot/options/ini_file.h"

namespace zvdice::bot {

// A whole number as an option takes it: digits only, so that "-1" is an
// error rather than 4294967295, and "1.5" or "" is no number.
struct WholeNumber {
    std::uint64_t value = 0;
};

// A number of seconds (or any amount) as an option takes it: digits with at
// most one '.', such as 30 or 0.25; no sign, exponent, "inf" or "nan".
struct Decimal {
    double value = 0;
};

// Found by program_options through the types' namespace; throw
// boost::program_options::invalid_option_value for text that is no such
// value ("the argument ('-1') for option '--x' is invalid").
void validate(boost::any& stored, const std::vector<std::string>& tokens, WholeNumber*, int);
void validate(boost::any& stored, const std::vector<std::string>& tokens, Decimal*, int);

boost::program_options::typed_value<WholeNumber>* wholeNumber(std::uint64_t byDefault);
// `byDefault` as the help shows it, such as "0.5".
boost::program_options::typed_value<Decimal>* decimal(std::string_view byDefault);

// Refuses a value, naming where it came from: "--option why" for the
// command line, "FILE:LINE: option why" for the INI file that set it.
class OptionRefusal {
public:
    OptionRefusal(const boost::program_options::parsed_options& commandLine, const IniOrigins& ini);

    [[noreturn]] void operator()(const std::string& option, const std::string& why,
                                 std::string_view value = {}) const;

private:
    std::vector<std::string> fromCommandLine_;
    const IniOrigins& ini_;
};

// A mode's settings from the command line and, when --config names one, the
// INI file (the command line wins), checked with notify(); the file is not
// read when --help is given. No abbreviations: "--sasl-password SECRET" must
// be an error, not --sasl-password-file with the secret as a file name
// echoed back.
class ReadOptions {
public:
    ReadOptions(int argc, const char* const* argv,
                const boost::program_options::options_description& options);
    ReadOptions(const ReadOptions&) = delete;
    ReadOptions& operator=(const ReadOptions&) = delete;

    bool helpAsked() const { return values.count("help") > 0; }

    boost::program_options::variables_map values;
    // Where the INI file's settings came from.
    const IniOrigins ini;
    // Refuses a value of `values`, naming where it came from.
    const OptionRefusal refuse;

private:
    ReadOptions(const boost::program_options::parsed_options& commandLine,
                const boost::program_options::options_description& options);
};

// The value of a WholeNumber option from `least` to `most`, else refused:
// "takes at most MOST" when `least` is 0, else "takes whole numbers from
// LEAST to MOST".
std::uint64_t wholeNumberIn(const boost::program_options::variables_map& values,
                            const std::string& option, std::uint64_t least, std::uint64_t most,
                            const OptionRefusal& refuse);

// The value of a WholeNumber option as whole seconds from `least` to `most`:
// "takes whole seconds from LEAST to MOST (a week)", the span named when it
// is an hour, a day or a week.
std::chrono::seconds wholeSecondsIn(const boost::program_options::variables_map& values,
                                    const std::string& option, std::uint64_t least,
                                    std::uint64_t most, const OptionRefusal& refuse);

// The value of a Decimal option as seconds from a millisecond to an hour,
// to the millisecond: "takes seconds from 0.001 to 3600".
std::chrono::milliseconds secondsIn(const boost::program_options::variables_map& values,
                                    const std::string& option, const OptionRefusal& refuse);

// The value of a Decimal option from `least` to `most`: "takes numbers
// from LEAST to MOST".
double decimalIn(const boost::program_options::variables_map& values, const std::string& option,
                 double least, double most, const OptionRefusal& refuse);

// "host", "host:port", "[v6]:port", "[v6]" or a bare IPv6 address (which
// takes no port); the port 0 to 65535. Nothing for anything else: an empty
// host, a host with blanks or '/', "host:" or a port that is no number.
struct HostPort {
    std::string host;
    std::optional<std::uint16_t> port;
};
std::optional<HostPort> parseHostPort(std::string_view text);

}  // namespace zvdice::bot
