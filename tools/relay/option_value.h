// The numbers given to the relay's command-line options, read one way for
// all of them: a bad value stops the relay with one line that names the
// option and what it takes, "bad value 0 for --client-ask-limit (seconds
// from 0.01 to 86400)", not with the whole usage.
#pragma once

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace relay {

// The line a bad value gets; `note`, when given, follows the range.
inline std::invalid_argument bad_option_value(std::string const& option, std::string const& value,
                                              std::string const& range, std::string const& note = "") {
    return std::invalid_argument((value.empty() ? "an empty value" : "bad value " + value) + " for " +
                                 option + " (" + range + (note.empty() ? "" : "; " + note) + ")");
}

// A whole number of decimal digits alone (no sign, no blanks), from least to
// most; `what` names its unit ("seconds"). Throws bad_option_value.
inline long long whole_value(std::string const& option, std::string const& value, long long least,
                             long long most, std::string const& what, std::string const& note = "") {
    std::string const range = what + " from " + std::to_string(least) + " to " + std::to_string(most);
    bool const digits =
        !value.empty() && value.size() <= 18 && value.find_first_not_of("0123456789") == std::string::npos;
    long long const n = digits ? std::stoll(value) : -1;
    if (!digits || n < least || n > most) throw bad_option_value(option, value, range, note);
    return n;
}

// The same for a number that may have a fraction ("0.5").
inline double decimal_value(std::string const& option, std::string const& value, double least, double most,
                            std::string const& what) {
    std::ostringstream range;
    range << what << " from " << least << " to " << most;
    char* end = nullptr;
    double const n = std::strtod(value.c_str(), &end);
    if (value.empty() || *end || value.find_first_not_of("0123456789.") != std::string::npos ||
        !(n >= least && n <= most))
        throw bad_option_value(option, value, range.str());
    return n;
}

} // namespace relay
