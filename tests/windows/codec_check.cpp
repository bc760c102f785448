// Holds the Windows TextConverter's conversions to the iconv one of the Linux build, byte for byte.
//
// Reads the lines of zvdice_codec_probe on standard input and converts each
// input again with iconv: the same text and the same count of replaced
// characters, or the case fails.
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "hex_text.h"
#include "hostkit/text_codec.h"

int main() {
    int passed = 0;
    int failed = 0;
    bool ended = false;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "end") ended = true;
        if (kind != "case") continue;
        std::map<std::string, std::string> fields;
        std::string key;
        std::string value;
        while (words >> key >> value)
            fields[key] = key == "replaced" ? value : fromHex(value).value_or("?");
        zvdice::hostkit::TextConverter iconv(fields["from"], fields["to"], fields["replacement"]);
        const zvdice::hostkit::Converted expected = iconv.convert(fields["input"]);
        const std::string what =
            fields["from"] + " -> " + fields["to"] + " \"" + escaped(fields["input"]) + "\"";
        if (expected.text == fields["output"] &&
            std::to_string(expected.replaced) == fields["replaced"]) {
            ++passed;
            std::cout << "ok   " << what << "\n";
        } else {
            ++failed;
            std::cout << "FAIL " << what << "\n    Windows: " << escaped(fields["output"]) << " ("
                      << fields["replaced"] << " replaced)\n    iconv:   " << escaped(expected.text)
                      << " (" << expected.replaced << " replaced)\n";
        }
    }
    if (!ended || passed + failed == 0) {
        std::cout << "FAIL: the probe's output is incomplete\n";
        ++failed;
    }
    std::cout << passed << " passed, " << failed << " failed\n";
    return failed == 0 ? 0 : 1;
}
