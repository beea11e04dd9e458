// The language table: loading, look-ups with their fall-backs and fix-ups,
// locale matching, the language list, widget trees and concurrent plugin
// translations.
#include "tovan/lang/translations.h"
#include "tovan/look/user_commands.h"
#include "tovan/window/main_window.h"
#include "tovan/window/window_language.h"

#include "rulo-rpt/mux/rptMux.h"
#include "rulo/exception.h"

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace tovan;

// Writes content to dir/name in binary mode and returns the path. The std::ofstream is a
// temporary, so it is closed and flushed by the end of the statement, before the path is used; a
// file already there is overwritten.
std::string write_file(QTemporaryDir const& dir, std::string const& name, std::string const& content) {
    std::string path = dir.path().toStdString() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// Each test here starts from a table read from a small LangAll.ini with an en and a de section,
// with German selected. The file lives in dir, which is removed with the fixture.
class Translations : public ::testing::Test {
protected:
    void SetUp() override {
        // Empty the table first, so nothing a previous test set can answer a look-up in this one.
        set_language_table({});
        // de deliberately leaves ONLY_EN empty to show the English fall-back, and its
        // __MATCH_LINUX begins with the token the id test reads. The doubled backslash puts a
        // literal backslash-n into the file, not a newline.
        std::string path = write_file(dir, "LangAll.ini",
                                      "[en]\n"
                                      "generic_HELLO=Hello\n"
                                      "generic_ONLY_EN=English only\n"
                                      "generic_LINES=a\\nb\n"
                                      "generic_MARKUP=x<br/>y <font color=\"ff0000\">r</font> <img "
                                      "src=\"desktop-icon\"/> <font color=0>k\n"
                                      "generic_OK=OK\n"
                                      "TARGET=aliased\n"
                                      "__NAME=English\n"
                                      "[de]\n"
                                      "generic_HELLO=Hallo\n"
                                      "generic_ONLY_EN=\n"
                                      "generic_OK=Gut\n"
                                      "__NAME=German\n"
                                      "__NATIVE=Deutsch\n"
                                      "__MATCH_LINUX=0x1f|de\n");
        // Every later look-up depends on this file, so a failed read stops the test here.
        ASSERT_TRUE(read_language_file(path, true));
        // Look-ups now answer from de first and fall back to en.
        SetSelectedLanguage("de");
    }
    QTemporaryDir dir;
};

TEST_F(Translations, LookupsFallBacksAndFixUps) {
    // generic puts "generic_" before the key, as the HELLO and generic_HELLO rows both give Hallo;
    // no_fallback turns an empty German value into "" instead of the English one.
    struct {
        char const* key;
        bool generic, no_fallback;
        char const* text;
    } const cases[] = {
        {"HELLO", true, false, "Hallo"},
        {"ONLY_EN", true, false, "English only"},
        {"ONLY_EN", true, true, ""},
        {"MISSING", true, false, ""},
        {"generic_HELLO", false, false, "Hallo"},
        {"[alias=TARGET|x=1]ignored", true, false, "aliased"},
        {"LINES", true, false, "a\r\nb"},
        {"MARKUP", true, false,
         "x<br>y <font color=\"#ff0000\">r</font> <img src=\":desktop-icon\"/> <font color=000000>k"},
    };
    // A leading [alias=TARGET|...] header sends the look-up to the raw key TARGET, with no prefix
    // and ignoring the rest. The fix-ups seen here: the backslash-n becomes CR LF, <br/> becomes
    // <br>, a bare hex colour gets '#', 0 widens to 000000, and an icon name gets ':'.
    for (auto const& c : cases)
        EXPECT_EQ(get_lang_string(c.key, c.generic, c.no_fallback).toStdString(), c.text) << c.key;
    // "xx" has no section, so the look-up falls through to English.
    EXPECT_EQ(get_language_string("xx", "HELLO", true, false).toStdString(), "Hello") << "unknown language";
    // The raw look-up returns the stored std::string with no prefix and no fix-ups.
    EXPECT_EQ(get_lang_string_raw("de", "__NATIVE"), "Deutsch");
}

TEST_F(Translations, NewlinesOnlyWithTheFlag) {
    // One table is reused across the reads, so each check also shows what a read does to earlier
    // content.
    ini_sections t;
    std::string path = write_file(dir, "n.ini", "[s]\nk=a\\nb\n");
    // With the fourth flag false the backslash-n stays as two characters; with it true it becomes
    // CR LF.
    ASSERT_TRUE(read_ini_file(path, t, true, false));
    EXPECT_EQ(t["s"]["k"], "a\\nb");
    ASSERT_TRUE(read_ini_file(path, t, true, true));
    EXPECT_EQ(t["s"]["k"], "a\r\nb");
    // After this read k is gone from t, so a read with the third flag false does not keep what
    // earlier reads put there.
    ASSERT_TRUE(read_ini_file(path, t, false, true));
    EXPECT_EQ(t["s"].count("k"), 0u);
    // A missing file makes the read return false.
    EXPECT_FALSE(read_ini_file(dir.path().toStdString() + "/none.ini", t, true, true));
}

TEST_F(Translations, HeadersNamesFactorsAndIds) {
    std::string text = "[a=1|b=2|a=3]rest";
    // The bracketed header becomes a section: a key that repeats is joined with " :: ", so a=1 and
    // a=3 give "1 :: 3". The header is cut from the text, leaving "rest".
    EXPECT_EQ(extract_cstring_from_raw(&text), (ini_section{{"a", "1 :: 3"}, {"b", "2"}}));
    EXPECT_EQ(text, "rest");
    // The native name comes first and the English __NAME goes in brackets. en has no __NATIVE, so
    // its name stands alone, and an unknown code gives "".
    EXPECT_EQ(GetLanguageNativeName("de"), "Deutsch (German)");
    EXPECT_EQ(GetLanguageNativeName("en"), "English");
    EXPECT_EQ(GetLanguageNativeName("zz"), "");
    // Neither section sets a factor, and 100 comes back.
    EXPECT_EQ(GetLanguageFontFactor(), 100);
    // The first token "0x1f" is read as hexadecimal.
    EXPECT_EQ(g_language_id, 0x1f);
    // en has no __MATCH_LINUX, so selecting it leaves no token and the id is -1.
    SetSelectedLanguage("en");
    EXPECT_EQ(g_language_id, -1) << "no tokens";
}

// Every key the sources under tovan/ ask for by name: the literals of a look-up ("generic_" unless a
// false flag follows; one followed by "+" only begins a key) and the entries of tables named ..._keys.
std::set<std::string> asked_keys() {
    // calls matches a look-up name that is not part of a longer name or a qualified one (so mytr(
    // or x::tr( do not count), or "box =". It captures the rest of the statement up to ';'. tables
    // captures the brace list of any name ending in _keys. literal takes a quoted word not
    // followed by '+', and notes a following ", false".
    std::regex const calls(R"((?:^|[^\w:])(?:(?:get_lang_string|get_utf8_string|MessageBoxU|message_box|tr|)"
                           R"(translate|system_line|system_message|msg_box_in_main|set_keyed_text|)"
                           R"(set_keyed_tip|keyed_entry)\(|box =)([^;]*))"),
        tables(R"(\w_keys(?:\[\])? ?=? ?\{([^;]*))"), key_shape("[A-Z]+_[A-Z0-9_]+"),
        literal(R"x("(\w[\w ]*)"(?!\s*\+)(\s*,\s*false)?)x");
    std::set<std::string> keys;
    // Every regular file under the source tree's tovan folder is scanned, whatever its extension.
    for (auto const& file : std::filesystem::recursive_directory_iterator(TOVAN_SOURCE_DIR "/tovan")) {
        if (!file.is_regular_file()) continue;
        std::ifstream in(file.path(), std::ios::binary);
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Call literals are taken as they are, but a table's strings must look like keys
        // (key_shape), since tables can hold other text. For example, tr("Save file") gives
        // "generic_Save file", get_lang_string("X_KEY", false) gives "X_KEY", and "ERR_" + n gives
        // nothing.
        for (auto const& [statements, table] : {std::pair{&calls, false}, std::pair{&tables, true}})
            for (std::sregex_iterator s(text.begin(), text.end(), *statements), end; s != end; ++s) {
                std::string const statement = (*s)[1];
                for (std::sregex_iterator k(statement.begin(), statement.end(), literal); k != end; ++k)
                    if (!table || std::regex_match((*k)[1].str(), key_shape))
                        keys.insert(((*k)[2].matched ? "" : "generic_") + (*k)[1].str());
            }
    }
    return keys;
}

// The shipped file: every key the program looks up is there in English,
// every language has exactly the English keys, and the file is plain UTF-8.
TEST(ShippedTranslations, CompleteInEveryLanguage) {
    // SHIPPED_LANGALL names the file that ships with the program.
    std::ifstream in(SHIPPED_LANGALL, std::ios::binary);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    // A round trip through QString replaces invalid UTF-8 sequences, so any such byte makes the
    // two texts differ.
    EXPECT_EQ(QString::fromUtf8(text.c_str()).toUtf8().toStdString(), text) << "valid UTF-8";
    ini_sections t;
    std::vector<std::string> skipped;
    // The parser lists in skipped each line it could not take; a clean file has none.
    parse_ini_text(text, t, &skipped);
    EXPECT_TRUE(skipped.empty());
    // Keys the sources do not spell out: status texts, composed keys, properties.
    char const* const used[] = {"generic_IDC_ACTION",
                                "generic_IDC_DESCRIPTION_TEXT",
                                "generic_LOAD_PLUGIN",
                                "generic_PLUGIN_UNSUPORTED_video",
                                "generic_PLUGIN_UNSUPORTED_audio",
                                "generic_PLUGIN_UNSUPORTED_file_transfer",
                                "generic_TIP_desktop",
                                "generic_TIP_audio",
                                "generic_TIP_video",
                                "generic_TIP_file_transfer",
                                "generic_Normal",
                                "generic_Slow",
                                "generic_Slowest",
                                "cli_dis_IDC_DESCRIPTION_TEXT",
                                "cli_dis_IDC_ACTION",
                                "cli_dis_IDC_STATIC_TEXT",
                                "cli_con_IDC_DESCRIPTION_TEXT",
                                "cli_con_IDC_ACTION",
                                "cli_con_IDC_STATIC_TEXT",
                                "cli_str_IDC_DESCRIPTION_TEXT",
                                "cli_str_IDC_ACTION",
                                "cli_str_IDC_STATIC_TEXT",
                                "cli_ctr_IDC_DESCRIPTION_TEXT",
                                "cli_ctr_IDC_ACTION",
                                "cli_ctr_IDC_STATIC_TEXT",
                                "dsk_dis_IDC_DESCRIPTION_TEXT",
                                "dsk_dis_IDC_ACTION",
                                "dsk_dis_IDC_STATIC_TEXT",
                                "dsk_prg_IDC_DESCRIPTION_TEXT",
                                "dsk_prg_IDC_ACTION",
                                "dsk_prg_IDC_STATIC_TEXT",
                                "dsk_con_IDC_DESCRIPTION_TEXT",
                                "dsk_con_IDC_ACTION",
                                "dsk_con_IDC_STATIC_TEXT",
                                "dsk_str_IDC_DESCRIPTION_TEXT",
                                "dsk_str_IDC_ACTION",
                                "dsk_str_IDC_STATIC_TEXT",
                                "dsk_ctr_IDC_DESCRIPTION_TEXT",
                                "dsk_ctr_IDC_ACTION",
                                "dsk_ctr_IDC_STATIC_TEXT",
                                "dsk_vie_IDC_DESCRIPTION_TEXT",
                                "dsk_vie_IDC_ACTION",
                                "dsk_vie_IDC_STATIC_TEXT",
                                "gen_rec_IDC_DESCRIPTION_TEXT",
                                "gen_rec_IDC_ACTION",
                                "gen_rec_IDC_STATIC_TEXT",
                                "__NAME",
                                "__NATIVE",
                                "__PRIORITY",
                                "__MATCH_LINUX"};
    // These keys are built at run time or read elsewhere, so the source scan cannot find them;
    // each needs a non-empty English value.
    for (char const* key : used) EXPECT_FALSE(get_ini_string(t, "en", key).empty()) << key;
    // Captions in words of their own, and the error detail the file leaves empty.
    std::set<std::string> const not_asked{"generic_Error", "generic_Tovan Error", "generic_ERROR_E_NO_H225"};
    // not_asked covers literals the scan picks up that the file does not need to fill.
    for (auto const& key : asked_keys())
        EXPECT_TRUE(not_asked.count(key) || !get_ini_string(t, "en", key).empty()) << key;
    std::set<std::string> english;
    // Keys starting with "__" describe the language itself and differ between languages, so they
    // are left out of the comparison.
    for (auto const& [key, value] : t["en"])
        if (key.rfind("__", 0) != 0) english.insert(key);
    // Each language must exist and have exactly the English key set: a missing key and an extra
    // one both fail.
    for (char const* code : {"de", "fr", "pt", "ptbr", "sr", "srl", "no"}) {
        ASSERT_EQ(t.count(code), 1u) << code;
        std::set<std::string> keys;
        for (auto const& [key, value] : t[code])
            if (key.rfind("__", 0) != 0) keys.insert(key);
        EXPECT_EQ(keys, english) << code;
    }
    // This follows the order rules of LanguageList below: higher priorities, then "-", then the
    // rest. ptbr is not in the list, just as in the first LanguageList case.
    EXPECT_EQ(languages_of(t), (std::vector<std::string>{"de", "en", "fr", "pt", "-", "no", "sr", "srl"}));
    // The territory and an @latin modifier pick the variant, whether or not an encoding comes
    // between them.
    EXPECT_EQ(match_locale(t, "nb_NO.UTF-8"), "no");
    EXPECT_EQ(match_locale(t, "pt_BR.UTF-8"), "ptbr");
    EXPECT_EQ(match_locale(t, "sr_RS@latin"), "srl");
    EXPECT_EQ(match_locale(t, "sr_RS.UTF-8@latin"), "srl");
    EXPECT_EQ(match_locale(t, "sr_RS.UTF-8"), "sr");
    // The language list names each language once and nests no brackets.
    set_language_table(t);
    // The pattern flags an empty name, or one with a second '(' after the first.
    for (auto const& code : get_ini_sections(t))
        EXPECT_FALSE(std::regex_search(GetLanguageNativeName(code), std::regex(R"(\(.*\(|^$)"))) << code;
    EXPECT_EQ(GetLanguageNativeName("srl"), "Srpski (Serbian, Latin)");
    // Put the empty table back so later tests do not see the shipped texts.
    set_language_table({});
}

TEST(ErrorTexts, ConnectionAndControlRpc) {
    // Every @server@ is replaced, so E_START names the server twice.
    set_language_table({{"en",
                         {{"generic_ERROR_E_START", "Cannot reach @server@ (@server@): "},
                          {"generic_ERROR_E_RUNNING", "Lost @server@: "},
                          {"generic_ERROR_E_PASSWORD", "bad password"},
                          {"generic_ERROR_E_ERROR", "error"}}}});
    SetSelectedLanguage("en");
    rulo::exception refused("connection refused");
    // With the flag true the start text is followed by the exception's own message; with it false
    // the running text is used and the message is dropped.
    EXPECT_EQ(get_lang_description("srv", refused, true), "Cannot reach srv (srv): connection refused");
    EXPECT_EQ(get_lang_description("srv", refused, false), "Lost srv: ");
    struct {
        int code;
        char const* text;
    } const codes[] = {
        {8, "Lost srv: bad password"}, {2, "Lost srv: error"}, {99, "Lost srv: error"}, {11, "Lost srv: "}};
    // 8 maps to the password text. 2 and the unknown 99 both give the generic error. 11 gives the
    // running text with nothing after it.
    for (auto const& c : codes) EXPECT_EQ(get_lang_description("srv", c.code), c.text) << c.code;
    set_language_table({});
    // With no table at all the description is "-".
    EXPECT_EQ(get_lang_description("srv", 8), "-");

    // The shipped texts as the reader gives them (values trimmed): one blank
    // between the text and its detail, in every language.
    std::ifstream in(SHIPPED_LANGALL, std::ios::binary);
    std::string const file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ini_sections shipped;
    // nullptr: the skipped lines are not wanted here.
    parse_ini_text(file, shipped, nullptr);
    set_language_table(shipped);
    struct {
        char const* language;
        char const* running;
        char const* start;
    } const shipped_texts[] = {
        {"en", "The connection to srv failed: the service is unavailable",
         "Could not connect to srv: connection refused"},
        {"de", "Die Verbindung zu srv ist fehlgeschlagen: der Dienst ist nicht verf\xC3\xBCgbar",
         "Keine Verbindung zu srv: connection refused"},
        {"fr",
         "La connexion \xC3\xA0"
         " srv a \xC3\xA9"
         "chou\xC3\xA9 : le service est indisponible",
         "Connexion impossible \xC3\xA0"
         " srv : connection refused"},
    };
    // Code 12 gives the localised unavailable-service text, while the exception's message stays in
    // English in every language.
    for (auto const& t : shipped_texts) {
        SetSelectedLanguage(t.language);
        EXPECT_EQ(get_lang_description("srv", 12), t.running) << t.language;
        EXPECT_EQ(get_lang_description("srv", refused, true), t.start) << t.language;
    }
    // A refusal by one of the server's limits, of a call or at connect: the
    // server's words after the program's own, in the selected language.
    std::string const wait = "Too many sessions. Please try again in 42 seconds.";
    // Holds the server's words and the 42-second wait.
    rulo::refused_by_server const turned_away(wait, 42);
    // Turned away in a call and while running read alike.
    struct {
        char const *language, *running, *connect;
    } const limit_texts[] = {
        {"en", "The connection to srv failed: the server turned you away for now and says:\r\n",
         "Could not connect to srv: the server turned you away for now and says:\r\n"},
        {"de", "Die Verbindung zu srv ist fehlgeschlagen: der Server weist Sie vorerst ab und teilt mit:\r\n",
         "Keine Verbindung zu srv: der Server weist Sie vorerst ab und teilt mit:\r\n"},
    };
    for (auto const& t : limit_texts) {
        SetSelectedLanguage(t.language);
        // The program's words end with CR LF, and the server's text follows verbatim. A running
        // code 12 and a refusal outside connect read the same.
        EXPECT_EQ(get_lang_description("srv", 12, wait), t.running + wait) << t.language;
        EXPECT_EQ(get_lang_description("srv", turned_away, true), t.connect + wait) << t.language;
        EXPECT_EQ(get_lang_description("srv", turned_away, false), t.running + wait) << t.language;
        // Another code keeps its own words; the server's text goes to the log only.
        EXPECT_EQ(get_lang_description("srv", 8, "bad"), get_lang_description("srv", 8)) << t.language;
    }
    // The framework's own failure in the selected language.
    SetSelectedLanguage("de");
    // The framework's own error code gets a localised detail instead of its English message.
    EXPECT_EQ(get_lang_description("srv", rulo::exception(rulo::find_transport_e), true),
              "Keine Verbindung zu srv: Es wurde kein funktionierender Verbindungsweg gefunden");

    // A customer's boxes name no server; the desk's name the relay. A
    // refused address (IPv6, a bad port) is told in the selected language
    // (the desk's German box is DeskProcess.TheBoxOfAnIPv6AddressShowsAndIsLogged's).
    struct {
        bool is_client;
        char const* language;
        int code; // a refusal of the server, or 0: the address refused at the start for `why`
        char const* text;
        rulo::address_error why = rulo::address_error::ipv6;
    } const boxes[] = {
        {true, "fr", 4,
         "La connexion a \xC3\xA9"
         "chou\xC3\xA9 : la session n'existe pas"},
        {false, "fr", 4,
         "La connexion \xC3\xA0"
         " 127.0.0.1:46245 a \xC3\xA9"
         "chou\xC3\xA9 : la session n'existe pas"},
        {true, "en", 12, "The connection failed: the service is unavailable"},
        {true, "de", 0, "Keine Verbindung m\xC3\xB6glich: IPv6-Adressen werden nicht unterst\xC3\xBCtzt"},
        {true, "de", 0, "Keine Verbindung m\xC3\xB6glich: der Port ist keine Zahl von 1 bis 65535",
         rulo::address_error::bad_port},
    };
    for (auto const& b : boxes) {
        SetSelectedLanguage(b.language);
        // The client's box names no server and the desk's names the relay address, as the first
        // two French rows show.
        std::string const server = tovan::look::server_in_box(b.is_client, "127.0.0.1:46245");
        // A code of 0 builds a bad_address. Its English message never appears, because the
        // localised detail comes from why alone.
        EXPECT_EQ(b.code ? get_lang_description(server, b.code)
                         : get_lang_description(server, rulo::bad_address("in English", b.why), true),
                  b.text)
            << b.language << " " << b.is_client;
    }
    set_language_table({});
}

// Tokens in __MATCH_LINUX are separated by '|'. __MATCH_LINUX_AFTER names a more specific language
// that wins when it also matches: pt_BR goes to ptbr, while pt_PT stays pt. "ptx" falls to en, so
// a token must match the whole language part, not just its start.
TEST(LocaleMatching, LocalesToLanguages) {
    ini_sections t{{"de", {{"__MATCH_LINUX", "de"}}},
                   {"en", {{"__MATCH_LINUX", "en"}}},
                   {"fr", {{"__MATCH_LINUX", "fr"}}},
                   {"no", {{"__MATCH_LINUX", "no|nb"}}},
                   {"pt", {{"__MATCH_LINUX", "pt"}, {"__MATCH_LINUX_AFTER", "ptbr"}}},
                   {"ptbr", {{"__MATCH_LINUX", "pt_BR"}}},
                   {"sr", {{"__MATCH_LINUX", "sr"}, {"__MATCH_LINUX_AFTER", "srl"}}},
                   {"srl", {{"__MATCH_LINUX", "sr_RS@latin"}}}};
    struct {
        char const* locale;
        char const* language;
    } const cases[] = {{"de_DE.UTF-8", "de"},
                       {"pt_BR.UTF-8", "ptbr"},
                       {"pt_PT.UTF-8", "pt"},
                       {"pt_BR", "ptbr"},
                       {"sr_RS@latin", "srl"},
                       {"sr_RS.UTF-8@latin", "srl"},
                       {"sr_RS.utf8@latin", "srl"},
                       {"sr_RS", "sr"},
                       {"sr_RS.UTF-8", "sr"},
                       {"nb_NO.UTF-8", "no"},
                       {"no", "no"},
                       {"fr", "fr"},
                       {"C", "en"},
                       {"C.UTF-8", "en"},
                       {"POSIX", "en"},
                       {"ptx", "en"},
                       {"", "en"}};
    for (auto const& c : cases) EXPECT_EQ(match_locale(t, c.locale), c.language) << c.locale;
}

// The environment changes here are not undone after the loop.
TEST(LocaleMatching, LcAllOverLang) {
    set_language_table({{"de", {{"__MATCH_LINUX", "de"}}}, {"fr", {{"__MATCH_LINUX", "fr"}}}});
    struct {
        char const* lc_all;
        char const* lang;
        char const* language;
    } const cases[] = {{"", "fr_FR.UTF-8", "fr"}, {"de_AT", "fr_FR.UTF-8", "de"}, {nullptr, nullptr, "en"}};
    for (auto const& c : cases) {
        // An empty LC_ALL is passed over for LANG, a set one wins over LANG, and with neither set
        // the answer is en.
        c.lc_all ? setenv("LC_ALL", c.lc_all, 1) : unsetenv("LC_ALL");
        c.lang ? setenv("LANG", c.lang, 1) : unsetenv("LANG");
        EXPECT_EQ(get_default_language(), c.language);
    }
}

// A priority of 100 or more puts a language before "-", lower or none after it, each group in code
// order. "-" appears only when both groups are non-empty, and ptbr is left out of the first list.
TEST(LanguageList, PrioritiesAndSeparator) {
    using list = std::vector<std::string>;
    struct {
        ini_sections table;
        list want;
    } const cases[] = {
        {{{"en", {{"__PRIORITY", "100"}}},
          {"de", {{"__PRIORITY", "100"}}},
          {"ptbr", {{"__PRIORITY", "50"}}},
          {"pt", {{"__PRIORITY", "50"}}},
          {"zz", {}}},
         {"de", "en", "-", "pt", "zz"}},
        {{{"a", {{"__PRIORITY", "50"}}}, {"b", {{"__PRIORITY", "50"}}}}, {"a", "b"}},
        {{{"a", {{"__PRIORITY", "100"}}}, {"b", {{"__PRIORITY", "100"}}}}, {"a", "b"}},
        {{{"a", {{"__PRIORITY", "200"}}},
          {"b", {{"__PRIORITY", "100"}}},
          {"c", {{"__PRIORITY", "99"}}},
          {"d", {{"__PRIORITY", "1"}}}},
         {"a", "b", "-", "c", "d"}},
    };
    for (auto const& c : cases) EXPECT_EQ(languages_of(c.table), c.want);
}

// SetWindowLanguage treats each widget text and the title as a generic key. A text with no entry,
// like NO_SUCH_KEY, is left alone.
TEST_F(Translations, WidgetTreesTranslateOnceAndQtTextsSurvive) {
    QDialog d;
    d.setWindowTitle("HELLO");
    auto* label = new QLabel("HELLO", &d);
    auto* button = new QPushButton("OK", &d);
    auto* edit = new QLineEdit("NO_SUCH_KEY", &d);
    SetWindowLanguage(&d);
    EXPECT_EQ(label->text(), "Hallo");
    EXPECT_EQ(button->text(), "Gut");
    EXPECT_EQ(edit->text(), "NO_SUCH_KEY");
    EXPECT_EQ(d.windowTitle(), "Hallo");
    // The second pass finds "Hallo" and "Gut", which are not keys, so nothing changes.
    SetWindowLanguage(&d);
    EXPECT_EQ(label->text(), "Hallo") << "translating twice changes nothing";
    EXPECT_EQ(button->text(), "Gut");

    // Under the translator Qt keeps its own texts where the table has none.
    CVYNTranslator translator(nullptr);
    // A null result for a text the table lacks makes Qt keep its own string.
    EXPECT_TRUE(translator.translate("QPlatformTheme", "Close").isNull());
    EXPECT_EQ(translator.translate("any", "HELLO"), "Hallo");
    // Once installed, the message box's standard button labels go through the translator too.
    QCoreApplication::installTranslator(&translator);
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Save | QMessageBox::Discard);
    EXPECT_FALSE(box.button(QMessageBox::Save)->text().isEmpty());
    EXPECT_FALSE(box.button(QMessageBox::Discard)->text().isEmpty());
    // Taken out again before the translator goes out of scope.
    QCoreApplication::removeTranslator(&translator);
}

TEST_F(Translations, StatusGroupsGeneralThenRole) {
    set_language_table(
        {{"en",
          {{"gen_con_IDC_ACTION", "general"},
           {"cli_con_IDC_ACTION", "client"},
           {"gen_con_IDC_DESCRIPTION_TEXT", "see\r\n<img src=\"desktop-icon\"/> and <img src=\":x\"/>"},
           {"generic_IDC_STATIC_TEXT", "static"}}}});
    SetSelectedLanguage("en");
    QDialog d;
    auto* description = new QLabel(&d);
    auto* action = new QPushButton(&d);
    auto* stat = new QLabel(&d);
    // fixIDs is a global list that pairs a widget with a key suffix; the null row ends it.
    fixIDs[0] = {description, "_IDC_DESCRIPTION_TEXT"};
    fixIDs[1] = {action, "_IDC_ACTION"};
    fixIDs[2] = {stat, "_IDC_STATIC_TEXT"};
    fixIDs[3] = {nullptr, nullptr};
    // With "cli_con" the role's own entry wins where there is one; the description has only a
    // gen_con entry, so it comes from there.
    RetranslateLanguageStatus(&d, "cli_con");
    EXPECT_EQ(action->text(), "client");
    // Markup past the first line still makes rich text, and the line break stays.
    EXPECT_EQ(description->textFormat(), Qt::RichText);
    // CR LF becomes <br>, the bare icon name gets ':', and ":x" is left as it was.
    EXPECT_EQ(description->text(), "see<br><img src=\":desktop-icon\"/> and <img src=\":x\"/>");
    // With no group, only the generic_ entry applies.
    RetranslateLanguageStatus(&d, nullptr);
    EXPECT_EQ(stat->text(), "static");
    // fixIDs outlives the test, so its rows are cleared before d's widgets are destroyed.
    for (auto& row : fixIDs) row = {nullptr, nullptr};
}

// Look-ups race a plugin's translation file being added and removed.
TEST_F(Translations, LookupsRaceAPluginsAddAndRemove) {
    // The plugin adds a key to de and en that the main file lacks.
    std::string plugin = write_file(dir, "plugin.ini", "[de]\nplugin_KEY=Stecker\n[en]\nplugin_KEY=plug\n");
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> readers;
    // Four readers count any plugin value other than empty, German or English, and any moment the
    // main table's HELLO is not Hallo.
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                QString t = get_language_string("de", "plugin_KEY", false, false);
                if (!t.isEmpty() && t != "Stecker" && t != "plug") ++odd;
                if (get_language_string("de", "HELLO", true, false) != "Hallo") ++odd;
            }
        });
    }
    // Each round adds the plugin's file and removes it again while the readers run.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(read_all_languages(plugin, true));
        ASSERT_TRUE(read_all_languages(plugin, false));
    }
    // The readers are joined before odd is read, so every count they made is in.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(odd, 0);
    // After the last removal the plugin's key answers empty.
    EXPECT_TRUE(get_language_string("de", "plugin_KEY", false, false).isEmpty());
}

} // namespace
