#include "rulo-rpt/http/server_refusal.h"

namespace rulo {

refused_by_server::refused_by_server(std::string w, long retry)
    : exception("refused by the server: " + w), words(std::move(w)), retry_after_s(retry) {}

std::optional<refused_by_server> refusal_of(xstd::http const& answer) {
    std::string const field = answer.get_field("Refusal");
    if (answer.status != 503 || field.empty()) return std::nullopt;
    // The server's words go into a box: printable text on one line, bounded.
    std::string words;
    for (char c : field) {
        if (words.size() >= refused_by_server::max_words) break;
        words.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
    }
    long retry = 0;
    std::string const after = answer.get_field("Retry-After");
    if (!after.empty() && after.size() <= 9 && after.find_first_not_of("0123456789") == std::string::npos)
        retry = std::stol(after);
    return refused_by_server(words, retry);
}

} // namespace rulo
