/*
 * Holds the program's translations: one ini table whose sections are language codes, and the
 * selected language code, both guarded by a recursive lock that every access here takes. Files and
 * text are merged into the table, adding or removing keys, and lookups read the selected language
 * with English as the fallback, adjusting the markup for Qt's rich text. It also matches the
 * system locale to a language through each section's __MATCH_LINUX tokens in __MATCH_LINUX_AFTER
 * order, lists languages for the menu by __PRIORITY, and composes failure texts from exceptions or
 * server error codes.
 */
#include "tovan/lang/translations.h"

#include "rulo-rpt/mux/rptMux.h"
#include "rulo/errlog.h"
#include "rulo/exception.h"
#include "rulo/lock.h"
#include "rulo/text.h"
#include "rulo/xfile.h"
#include "tovan/util/log_message.h"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace tovan {

// Set by SetSelectedLanguage from the first __MATCH_LINUX token read as hex, or -1 when the
// language has no tokens.
int64_t g_language_id = 0;

namespace {

ini_sections& table() {
    // Allocated once and never freed, so the table stays usable during static destruction,
    // whatever its order.
    static ini_sections* t = new ini_sections;
    return *t;
}

std::string& selected() {
    static std::string* s = new std::string;
    return *s;
}

std::string value_of(std::string const& language, std::string const& key) {
    return get_ini_string(table(), language, key);
}

} // namespace

rulo::rec_mutex& language_lock() {
    static rulo::rec_mutex* m = new rulo::rec_mutex;
    return *m;
}

void init_language() {
    // Makes the lock's one-time allocation happen here, at start-up.
    language_lock();
    std::string path;
    try {
        path = rulo::expand_filename("translations/LangAll.ini");
    } catch (rulo::exception const&) {
        LogMessage(
            "*Error* - unable to load translations from LangAll.ini, continuing without translations.");
        return;
    }
    read_language_file(path, true);
}

namespace {

void merge_ini(ini_sections& loaded, ini_sections& t, bool add, bool newline) {
    // With add false, each key named in loaded is erased from t's section of the same name and its
    // value is ignored; with add true, loaded values replace t's.
    for (auto& [section, keys] : loaded) {
        for (auto& [key, value] : keys) {
            if (!add) {
                auto s = t.find(section);
                if (s != t.end()) s->second.erase(key);
                continue;
            }
            // The two-character sequence backslash-n in a value becomes CR LF.
            if (newline) rulo::replace_all(value, "\\n", "\r\n");
            t[section][key] = value;
        }
        // A section with no keys is still created in t, so is_valid_language and the language list
        // see it.
        if (add) t[section];
    }
}

} // namespace

bool read_ini_file(std::string const& path, ini_sections& t, bool add, bool newline) {
    ini_sections loaded;
    std::vector<std::string> skipped;
    // A file that cannot be loaded leaves t untouched and returns false.
    if (!load_ini_file(path, loaded, &skipped, nullptr)) return false;
    rulo::fmt_dbg("ini").fmt_verbose("ini file %1%", path);
    for (auto const& line : skipped) LogMessage2("skipping a line without a key in " + path + ": " + line);
    merge_ini(loaded, t, add, newline);
    return true;
}

void add_language_text(std::string const& text) {
    ini_sections loaded;
    // Whatever the parser gets is merged, always adding and converting newlines; parsing happens
    // outside the lock and only the merge holds it.
    parse_ini_text(text, loaded, nullptr);
    rulo::rec_lock lock(language_lock());
    merge_ini(loaded, table(), true, true);
}

bool read_language_file(std::string const& path, bool add) {
    rulo::rec_lock lock(language_lock());
    return read_ini_file(path, table(), add, true);
}

bool read_all_languages(std::string const& path, bool add) {
    return read_language_file(path, add);
}

std::string get_ini_string(ini_sections const& t, std::string const& section, std::string const& key) {
    return ini_value(t, section, key);
}

std::vector<std::string> get_ini_sections(ini_sections const& t) {
    std::vector<std::string> out;
    for (auto const& s : t) out.push_back(s.first);
    return out;
}

std::string get_lang_string_raw(std::string const& language, std::string const& key) {
    rulo::rec_lock lock(language_lock());
    return value_of(language, key);
}

// Takes a leading bracketed header such as "[a=1|b=2]rest" off text and returns its name-value
// pairs, leaving "rest". Items without '=' are skipped, and a repeated name joins its values with
// " :: ", so "[x=A|x=B]" gives x as "A :: B". Text that does not start with '[' or has no ']' is
// left unchanged, and the map is empty.
ini_section extract_cstring_from_raw(std::string* text) {
    ini_section out;
    if (text->empty() || (*text)[0] != '[') return out;
    std::size_t close = text->find(']');
    if (close == std::string::npos) return out;
    std::string header = text->substr(1, close - 1);
    text->erase(0, close + 1);
    std::size_t pos = 0;
    // An empty header still yields one empty item, and a trailing '|' one more.
    while (pos <= header.size()) {
        std::size_t bar = header.find('|', pos);
        std::string item = header.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
        std::size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string name = item.substr(0, eq), value = item.substr(eq + 1);
            auto it = out.find(name);
            if (it == out.end())
                out[name] = value;
            else
                it->second += " :: " + value;
        }
        if (bar == std::string::npos) break;
        pos = bar + 1;
    }
    return out;
}

// Rewrites markup from the files into the forms Qt's rich text takes: font colours gain '#', and
// image sources gain ':', which makes them Qt resource paths.
QString fixup_lang(QString text) {
    text.replace("<br/>", "<br>");
    text.replace("<font color=\"", "<font color=\"#");
    text.replace("<img src=\"", "<img src=\":");
    text.replace("<font color=0>", "<font color=000000>");
    return text;
}

QString get_language_string(std::string const& language, std::string const& key, bool generic,
                            bool no_fallback) {
    std::string lookup;
    // A key of the form "[alias=NAME]..." looks up NAME as it is, without the generic_ prefix;
    // without an alias item the lookup key is empty.
    if (rulo::starts_with(key, "[alias=")) {
        std::string rest = key;
        lookup = extract_cstring_from_raw(&rest)["alias"];
    } else {
        lookup = generic ? "generic_" + key : key;
    }
    std::string text;
    {
        rulo::rec_lock lock(language_lock());
        text = value_of(language, lookup);
        // An empty translation counts as missing: English is tried unless no_fallback is set.
        if (text.empty() && !no_fallback) text = value_of("en", lookup);
    }
    return fixup_lang(QString::fromUtf8(text.data(), static_cast<int>(text.size())));
}

QString get_lang_string(std::string const& key, bool generic, bool no_fallback) {
    // The selected language is read under the lock and the lookup takes it again.
    return get_language_string(GetSelectedLanguage(), key, generic, no_fallback);
}

std::string get_utf8_string(std::string const& key, bool generic, bool no_fallback) {
    return get_lang_string(key, generic, no_fallback).toUtf8().toStdString();
}

namespace {

// "Serbian (Latin)" as "Serbian, Latin": a name that goes inside brackets
// carries none of its own.
std::string without_brackets(std::string const& name) {
    std::string flat;
    for (char c : name) {
        if (c == ')') continue;
        if (c == '(') {
            while (!flat.empty() && flat.back() == ' ') flat.pop_back();
            flat += ", ";
        } else {
            flat += c;
        }
    }
    while (!flat.empty() && (flat.back() == ' ' || flat.back() == ',')) flat.pop_back();
    return flat;
}

} // namespace

std::string GetLanguageNativeName(std::string const& language) {
    rulo::rec_lock lock(language_lock());
    std::string const name = value_of(language, "__NAME");
    std::string const native = value_of(language, "__NATIVE");
    // Each name once, the English one in brackets after the native one.
    if (native.empty() || native == name) return name;
    if (name.empty()) return native;
    // A native "N (x)" and an English "E (y)" give "N, x (E, y)".
    return without_brackets(native) + " (" + without_brackets(name) + ")";
}

int GetLanguageFontFactor() {
    std::string f = get_lang_string_raw(GetSelectedLanguage(), "FONT_FACTOR");
    // A missing FONT_FACTOR reads as 100; any other value is whatever rulo::atoi makes of it.
    if (f.empty()) return 100;
    return rulo::atoi(f);
}

bool is_valid_language(std::string const& code) {
    rulo::rec_lock lock(language_lock());
    // A language exists when its section exists, even one with no keys.
    return table().count(code) != 0;
}

std::string GetSelectedLanguage() {
    // The connection thread reads it for the server while the menu may change it.
    rulo::rec_lock lock(language_lock());
    return selected();
}

void SetSelectedLanguage(std::string const& code) {
    {
        rulo::rec_lock lock(language_lock());
        // The code is stored before the id is worked out, and the lock is released in between,
        // because get_lang_string_raw takes it itself.
        selected() = code;
    }
    std::vector<std::string> tokens;
    rulo::get_tokens(&tokens, get_lang_string_raw(code, "__MATCH_LINUX"), "|");
    if (tokens.empty()) {
        g_language_id = -1;
        return;
    }
    std::string const& t = tokens.front();
    // Only a first token of "0x" followed by a hex digit sets the id, so "0x1a" gives 26. Any
    // other first token leaves the previous id.
    if (t.size() > 2 && t[0] == '0' && t[1] == 'x' && std::isxdigit(static_cast<unsigned char>(t[2]))) {
        // strtoul reads hex digits up to the first other character; the result is cut to 32 bits
        // and then widened, so it is never negative.
        g_language_id = static_cast<int64_t>(static_cast<uint32_t>(std::strtoul(t.c_str() + 2, nullptr, 16)));
    }
}

namespace {

// The chain of a code: the chains of the codes it must come after, then itself.
std::vector<std::string> after_chain(std::map<std::string, std::string> const& after,
                                     std::string const& code) {
    // Follows __MATCH_LINUX_AFTER links upward, each code put before the one that names it:
    // after[b] = a with after[a] empty gives [a, b]. The depth limit stops a cycle.
    std::vector<std::string> chain{code};
    std::string cur = code;
    for (int depth = 0; depth < 1000; ++depth) {
        auto it = after.find(cur);
        if (it == after.end() || it->second.empty()) break;
        cur = it->second;
        chain.insert(chain.begin(), cur);
    }
    return chain;
}

// language[_territory][.codeset][@modifier] less its codeset: the tokens name
// no codeset, and "sr_RS.UTF-8@latin" is the same language as "sr_RS@latin".
std::string without_codeset(std::string const& locale) {
    std::string::size_type const dot = locale.find('.');
    if (dot == std::string::npos) return locale;
    std::string::size_type const at = locale.find('@', dot);
    return locale.substr(0, dot) + (at == std::string::npos ? "" : locale.substr(at));
}

bool locale_matches(std::string const& locale, std::string const& token) {
    if (locale == token) return true;
    // A token matches the locale whole or as a prefix that ends at a separator: "en" matches
    // "en_GB" and "en.UTF-8" but not "eng".
    if (locale.size() <= token.size() || locale.compare(0, token.size(), token) != 0) return false;
    char next = locale[token.size()];
    return next == '_' || next == '.' || next == '@';
}

} // namespace

std::string match_locale(ini_sections const& t, std::string const& locale) {
    rulo::fmt_dbg log("system locale (linux)");
    // With no locale to go by, English is chosen.
    if (locale.empty()) {
        log.fmt_verbose("failed to get locale info from system");
        log.fmt_verbose("... no match, using default: %1%", "en");
        return "en";
    }
    log.fmt_verbose("using '%1%'", locale);
    std::map<std::string, std::string> after, match;
    for (auto const& [code, keys] : t) {
        after[code] = get_ini_string(t, code, "__MATCH_LINUX_AFTER");
        match[code] = get_ini_string(t, code, "__MATCH_LINUX");
    }
    std::vector<std::pair<std::vector<std::string>, std::string>> order;
    for (auto const& [code, unused] : t) order.emplace_back(after_chain(after, code), code);
    // Sorting the chains puts each code after the one it names: codes a, b after c, and c give
    // chains [a], [c, b] and [c], sorted [a], [c], [c, b], so the order is a, c, b.
    std::sort(order.begin(), order.end());
    std::vector<std::string> codes;
    for (auto const& o : order) codes.push_back(o.second);
    log.fmt_verbose("matching language from list: [%1%]", rulo::join_tokens(", ", codes));
    for (auto const& code : codes) {
        std::vector<std::string> tokens;
        rulo::get_tokens(&tokens, match[code], "|");
        for (auto const& token : tokens) {
            // The first code in that order with a token matching the locale, less its codeset,
            // wins.
            if (locale_matches(without_codeset(locale), token)) {
                log.fmt_verbose("... ok, match found: %1%", code);
                return code;
            }
        }
    }
    log.fmt_verbose("... no match, using default: %1%", "en");
    return "en";
}

std::string get_default_language() {
    char const* lc_all = std::getenv("LC_ALL");
    char const* lang = std::getenv("LANG");
    rulo::fmt_dbg("system locale (linux)")
        .fmt_verbose("LC_ALL='%1%', LANG='%2%'", lc_all ? lc_all : "", lang ? lang : "");
    // LC_ALL is used when it is set and not empty, otherwise LANG, otherwise an empty locale.
    std::string locale = lc_all && *lc_all ? lc_all : lang ? lang : "";
    ini_sections copy;
    {
        // Only the two matching keys of each section are copied under the lock, so the matching
        // runs without holding it.
        rulo::rec_lock lock(language_lock());
        for (auto const& [code, keys] : table()) {
            copy[code]["__MATCH_LINUX"] = get_ini_string(table(), code, "__MATCH_LINUX");
            copy[code]["__MATCH_LINUX_AFTER"] = get_ini_string(table(), code, "__MATCH_LINUX_AFTER");
        }
    }
    return match_locale(copy, locale);
}

std::vector<std::string> languages_of(ini_sections const& t) {
    // std::greater puts the highest priority first; a missing __PRIORITY counts as whatever
    // rulo::atoi makes of empty text.
    std::map<int, std::vector<std::string>, std::greater<int>> by_priority;
    for (auto const& [code, keys] : t)
        by_priority[rulo::atoi(get_ini_string(t, code, "__PRIORITY"))].push_back(code);
    std::vector<std::string> out;
    bool high_seen = false, separated = false;
    for (auto const& [priority, codes] : by_priority) {
        if (priority > 99)
            high_seen = true;
        else if (high_seen && !separated) {
            out.push_back("-");
            separated = true;
        }
        for (auto const& code : codes)
            if (code.size() < 4) out.push_back(code);
    }
    return out;
}

std::vector<std::string> get_languages() {
    rulo::rec_lock lock(language_lock());
    return languages_of(table());
}

namespace {
// The error texts end in ": " in the file, but the ini reader trims every
// value: the blank before the detail is put back here, never doubled.
std::string joined(std::string head, std::string const& detail) {
    // "Cannot connect:" with detail "x" gives "Cannot connect: x"; a head already ending in a
    // blank or tab gets no other, and an empty head or detail is joined as it is.
    if (!head.empty() && !detail.empty() && head.back() != ' ' && head.back() != '\t') head += ' ';
    return head + detail;
}

// The server's own words after a refusal by one of its limits, introduced
// in the selected language: they are English, and say how long to wait.
std::string quoted_refusal(std::string const& words) {
    std::string intro = get_utf8_string("ERROR_E_LIMIT", true, false);
    // The English words are used when the key has no text even in English.
    if (intro.empty()) intro = "the server turned you away for now and says:";
    return intro + "\r\n" + words;
}

// The head of a failure's text: naming the server, or, without one, not.
std::string failure_head(std::string const& server, bool starting) {
    char const* const key = server.empty() ? (starting ? "ERROR_E_START_PLAIN" : "ERROR_E_RUNNING_PLAIN")
                                           : (starting ? "ERROR_E_START" : "ERROR_E_RUNNING");
    std::string text = get_utf8_string(key, true, false);
    // The @server@ placeholder takes the server's name.
    rulo::replace_all(text, "@server@", server);
    return text;
}
} // namespace

std::string get_lang_description(std::string const& server, rulo::exception const& e, bool starting) {
    std::string const text = failure_head(server, starting);
    // A refusal quotes the server's words, whether starting or running.
    if (auto const* refusal = dynamic_cast<rulo::refused_by_server const*>(&e))
        return joined(text, quoted_refusal(refusal->words));
    // A running failure that is not a refusal gets the head alone.
    if (!starting) return text;
    // The framework's words, in the selected language where they have a text.
    std::string detail;
    if (auto const* bad = dynamic_cast<rulo::bad_address const*>(&e))
        detail = address_error_words(
            bad->reason, [](std::string const& key) { return get_utf8_string(key, true, false); });
    else if (e.description() == rulo::find_transport_e)
        detail = get_utf8_string("ERROR_E_NO_TRANSPORT", true, false);
    // Without a translated detail, the exception's own description follows the head.
    return joined(text, detail.empty() ? e.description() : detail);
}

std::string get_lang_description(std::string const& server, int code, std::string const& server_text) {
    static std::map<int, char const*> const code_keys{
        {1, "ERROR_E_PROTOCOL"},     {2, "ERROR_E_ERROR"},       {4, "ERROR_E_NOT_EXISTING"},
        {5, "ERROR_E_RESOLVE"},      {6, "ERROR_E_NOT_ALLOWED"}, {7, "ERROR_E_ALREADY"},
        {8, "ERROR_E_PASSWORD"},     {9, "ERROR_E_WANT_TUNNEL"}, {11, "ERROR_E_NO_H225"},
        {12, "ERROR_E_UNAVAILABLE"}, {13, "ERROR_E_NO_ADMIN"},   {14, "ERROR_E_MUST_LOGIN"},
        {15, "ERROR_E_DISABLED"},    {16, "ERROR_E_NO_SESSION"}};
    std::string text = failure_head(server, false);
    // An empty head becomes "-", to which the detail is then appended without a blank.
    if (text.empty()) text = "-";
    auto key = code_keys.find(code);
    // Code 12 with server text quotes that text; any code not in the table gets the ERROR_E_ERROR
    // text.
    std::string const detail =
        code == 12 && !server_text.empty()
            ? quoted_refusal(server_text)
            : get_utf8_string(key == code_keys.end() ? "ERROR_E_ERROR" : key->second, true, false);
    return text == "-" ? text + detail : joined(text, detail);
}

std::string address_error_words(rulo::address_error reason,
                                std::function<std::string(std::string const&)> const& translate) {
    static std::map<rulo::address_error, char const*> const keys{
        {rulo::address_error::too_long, "ADDRESS_TOO_LONG"},
        {rulo::address_error::empty_host, "ADDRESS_EMPTY_HOST"},
        {rulo::address_error::bad_host, "ADDRESS_BAD_HOST"},
        {rulo::address_error::bad_port, "ADDRESS_BAD_PORT"},
        {rulo::address_error::ipv6, "ADDRESS_IPV6"}};
    auto const key = keys.find(reason);
    // An unlisted reason gives empty words, so get_lang_description falls back to the exception's
    // description.
    if (key == keys.end()) return "";
    std::string words = translate(key->second);
    // %1% becomes the longest address text allowed, rulo::max_address_text.
    rulo::replace_all(words, "%1%", std::to_string(rulo::max_address_text));
    return words;
}

void set_language_table(ini_sections t) {
    rulo::rec_lock lock(language_lock());
    // The whole table is replaced under the lock, moved in.
    table() = std::move(t);
}

} // namespace tovan
