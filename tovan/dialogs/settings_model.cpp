/*
 * Builds the settings window's parts that need no widgets: the command of a stored MTU value, the
 * facts of this build with the compiler's date turned into year-month-day, and the information
 * HTML. The HTML fills %n% placeholders in translated templates with escaped values. The catalogue
 * is listed first under its heading, and loaded libraries follow under their own, skipping any
 * name the catalogue showed and always shown as not loaded.
 */
#include "tovan/dialogs/settings_model.h"

#include "rulo/text.h"
#include "tovan/config/configuration.h"

#include <QString>

#include <cstdio>
#include <set>

#ifndef TOVAN_REVISION
// The revision shown when the build does not define one.
#define TOVAN_REVISION "unknown"
#endif

namespace tovan {

namespace {

// Names and versions come from the server: text in the HTML, never markup.
std::string html_escaped(std::string const& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()))
        .toHtmlEscaped()
        .toUtf8()
        .toStdString();
}

std::string line_of(std::function<std::string(std::string const&)> const& translate, about_plugin const& p) {
    std::string line = translate("SETTINGS_PLUGIN_DEF");
    // The visible name is preferred, and the plain name is used when it is empty.
    rulo::replace_all(line, "%1%", html_escaped(p.visible_name.empty() ? p.name : p.visible_name));
    rulo::replace_all(line, "%2%", html_escaped(p.version));
    if (p.loaded)
        rulo::replace_all(line, "%3%", translate("SETTINGS_PLUGIN_LOADED"));
    else
        rulo::replace_all(line, "%3% ", "");
    // Built by appends: GCC 12 at -O3 warns (-Wrestrict) about the chained
    // operator+ form of the same text.
    std::string extra;
    // A branch dev with revision 412 gives "(dev 412)", either one alone gives it without the
    // blank, and neither gives empty text in place of %4%.
    if (!p.branch.empty() || !p.revision.empty()) {
        extra += '(';
        extra += html_escaped(p.branch);
        if (!p.branch.empty() && !p.revision.empty()) extra += ' ';
        extra += html_escaped(p.revision);
        extra += ')';
    }
    rulo::replace_all(line, "%4%", extra);
    return line;
}

} // namespace

std::string mtu_command(std::string const& value) {
    for (auto const& c : mtu_choices)
        if (value == c.value) return c.command;
    return {};
}

build_info this_build() {
    return {app_version, iso_date(__DATE__), __TIME__, TOVAN_REVISION};
}

std::string iso_date(std::string const& date) {
    // "Mmm dd yyyy", the compiler's form, whose month is an English word.
    static char const months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (date.size() != 11) return date;
    std::string const month = date.substr(0, 3);
    size_t at = 0;
    while (at < 12 && month != std::string(months + 3 * at, 3)) ++at;
    if (at == 12) return date;
    std::string day = date.substr(4, 2);
    // A day written with a leading blank gets a leading zero instead.
    if (day[0] == ' ') day[0] = '0';
    char number[3];
    // at + 1 is 1 to 12, so two digits and the terminator always fit in number.
    std::snprintf(number, sizeof number, "%02zu", at + 1);
    return date.substr(7, 4) + "-" + number + "-" + day;
}

std::string settings_about_html(std::function<std::string(std::string const&)> const& translate,
                                build_info const& build, std::string const& language,
                                std::vector<about_plugin> const& catalogue,
                                std::vector<about_plugin> const& libraries) {
    std::string html = translate("SETTINGS_HEADER");
    rulo::replace_all(html, "%1%", html_escaped(build.version));
    rulo::replace_all(html, "%2%", html_escaped(build.date));
    rulo::replace_all(html, "%3%", html_escaped(build.time));
    rulo::replace_all(html, "%4%", html_escaped(build.revision));
    rulo::replace_all(html, "%5%", html_escaped(language));
    std::set<std::string> listed;
    if (!catalogue.empty()) html += translate("SETTINGS_PLUGINS_AVAILABLE");
    for (auto const& p : catalogue) {
        html += line_of(translate, p);
        listed.insert(p.name);
    }
    bool first = true;
    for (auto p : libraries) {
        // Skipped by name alone, whatever the version.
        if (listed.count(p.name)) continue;
        if (first) html += translate("SETTINGS_PLUGINS_LOADED");
        first = false;
        // p is a copy, so clearing loaded leaves the caller's list untouched and makes every
        // library line drop its %3% text.
        p.loaded = false;
        html += line_of(translate, p);
    }
    return html;
}

} // namespace tovan
