// The relay's support sessions: made by the desk's create call, each with a
// code, a session id "n:m" and random key and desk token. A connection
// becomes the desk of a session by its own create or continue call, the
// client by its own "I am client" call; a later binding replaces an earlier
// one on either side. A code admits one client: a second one is refused
// while the first is there, and one that comes after it has gone takes the
// session over once (the key is renewed, so the former client, back by its
// session id, finds no session). A client whose connection no longer
// answers is not "there": a join by the code asks it first (client_question.cpp).
// The current session leg ("VYNL2") of each end is joined byte for byte with
// the other end's; a new leg of an end replaces its old one, and a joined leg
// that ends or is replaced leaves its partner a "channel-closed" (the ends speak TLS through the legs, which
// cannot be spliced, so both reconnect). Also the switches the tests turn on (log-in required, refused
// create, redirect, methods never answered) and the admin commands about sessions. A session one of whose
// ends has been without a leg for longer than the grace is ended, and so is one whose desk leaves before a
// client came. Used on the relay's one I/O thread only.
#pragma once

#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

class connection;
class leg_port;
class relay_server;
class state_writer;

struct control_switches {
    bool require_login = false;
    std::string user, password; // what a plain-text log-in must give when required
    std::string token;          // what a web log-in must give when required (empty: none passes)
    bool refuse_create = false;
    std::string redirect;             // non-empty: every resolve sends the client there
    std::set<long long> never_answer; // methods whose calls get no reply at all
    bool refuse_legs = false;         // every session leg gets channel-error "session legs refused"
    // A closed session's legs get channel-closed right behind its ends'
    // close_connection calls, as a server that ends them at once does.
    bool close_breaks_legs = false;
    std::string state_path; // non-empty: the sessions are kept in this file (session_store.h)
    std::map<long long, long long> fail_methods; // method to the error code its calls get
    // How long an end that was there may be without a leg before its session ends.
    std::chrono::milliseconds leg_grace = std::chrono::minutes(10);
    // How long the connections holding a client's place have to show they
    // are alive (an answer, or any bytes) before a join by the code takes the
    // place: longer than a mobile hand-over stalls a link (6 s), short
    // enough that a customer whose computer died is back by the code soon.
    std::chrono::milliseconds client_ask_limit = std::chrono::seconds(8);
    // The mail template's subject, unused text and body (method 44).
    std::vector<std::string> mail_template = {"Tovan support session", "support@tovan.local",
                                              "Join the session with the code shown by the desk."};
};

// Reads a mail template file: three lines (subject, unused text, body) in
// which "\n" stands for a line break; throws std::invalid_argument.
std::vector<std::string> read_mail_template(std::string const& path);

// Reads one control switch from the command line: true when `option` is one
// (its value, if it takes one, read through `value`); throws
// std::invalid_argument with a text for a bad value.
bool parse_control_option(std::string const& option, std::function<std::string()> const& value,
                          control_switches& out);
extern char const control_options_usage[];
// The switches above that make the relay refuse or fail on purpose, for tests.
extern char const control_test_options_usage[];

// How long a desk that gave its graceful exit while its client was there has
// for its close-session call; without one (a desk that leaves before the two
// ends met makes none) the session ends and the client is told.
inline constexpr std::chrono::seconds desk_close_wait{3};
// The keys a session had before newcomers by the code took it over, and the
// sessions that ended as their desk left, kept to tell a client back by its
// sid why the session is no longer its own.
inline constexpr std::size_t former_keys_kept = 8;
inline constexpr std::size_t departures_kept = 1000;
// The reason a server call or a refusal gives for what happened to the
// session (PROTOCOL.md 5.1.1).
inline constexpr char reason_desk_left[] = "desk_left";
inline constexpr char reason_replaced[] = "replaced";
inline constexpr char reason_client_changed[] = "client_changed";
// A desk that goes while its client's join is on the way (before the two
// met) is awaited back this long (at most the leg grace) before its client
// is told that it left: long enough for a desk whose link broke for a moment
// to reconnect, short enough that the customer is not left waiting. While
// the client waits, a desk still connected that has sent nothing for
// desk_ask_silence is asked whether it is there (a computer that died or a
// path that froze leaves its connection open); a program pings the relay
// more often than that, so a desk that is there is seldom asked at all.
inline constexpr std::chrono::seconds desk_return_wait{20};
inline constexpr std::chrono::seconds desk_ask_silence{10};
// How long a relay started again from its state file keeps the code of a
// session whose client had joined for that client, back by its sid.
inline constexpr std::chrono::seconds client_return_wait{60};

// Sessions live until closed, left or without an end; a client cannot make more than this many.
inline constexpr std::size_t max_sessions = 10000;

enum class end_role { desk = 0, client = 1 };
char const* role_name(end_role r);

class session_registry {
public:
    struct leg {
        std::weak_ptr<connection> conn;
        std::uint64_t conn_id = 0, channel = 0;
    };
    struct endpoint {
        std::weak_ptr<connection> conn; // the connection bound as this end
        std::uint64_t conn_id = 0, rpc_channel = 0;
        leg current;
        std::string copy_path;          // the end's leg bytes are appended here when set
        std::shared_ptr<leg_port> port; // takes the other end's place for the end's leg
        bool came = false;              // bound once: from then on its absence counts
        // The end's numbered live chat: the number its next line is to have
        // in its stream of lines (a line sent again after a reconnect,
        // numbered below it, was logged already); a new stream starts anew.
        std::string live_stream;
        std::int64_t live_next = 0;
        std::optional<std::chrono::steady_clock::time_point> legless_since;
    };
    struct session {
        std::string code, sid, key, aux, desk_private;
        endpoint ends[2];
        bool held = false;      // admin hold-legs: leg bytes wait here instead of passing
        std::string waiting[2]; // by sending end, while held
        // The connection that last joined by the code (resolve binds nothing),
        // and the VYNRPC channel it joined on.
        std::weak_ptr<connection> joiner;
        std::uint64_t joiner_id = 0, joiner_channel = 0;
        // A client had joined (kept in the state file): after a restart the
        // code stays its own until it is back by its sid or this time has passed.
        bool client_joined = false;
        std::optional<std::chrono::steady_clock::time_point> client_awaited_until;
        // Joins by the code waiting on the client's answer, refused once it came.
        std::set<std::uint64_t> answered_joins;
        // The place was freed by closing connections that held it but were
        // silent: the next client by the code takes the place of one that
        // may still be there (whether the same customer or not, nobody knows).
        bool holder_displaced = false;
        // A newcomer took the place so: the desk hears it when the two meet.
        bool desk_to_hear_change = false;
        std::vector<std::string> former_keys; // oldest first, at most former_keys_kept
        // The desk's connection that gave its graceful exit with a client
        // there, and the wait for its close-session call.
        std::uint64_t leaving_desk = 0;
        std::shared_ptr<asio::steady_timer> leave_wait;
        // The desk has met a client (it named the client's version): from
        // then on a desk that goes is awaited back for the leg grace.
        bool met = false;
        // Before that, with a client waiting: since when the desk has been
        // gone (its connection ended, or last heard from when it was closed
        // for giving no answer), and whether it is being asked.
        std::optional<std::chrono::steady_clock::time_point> desk_gone_since;
        bool desk_question_open = false;
    };

    explicit session_registry(relay_server& server);
    ~session_registry();

    // The sessions of the state file, when there is one (at start, once the
    // event log is open). Throws std::runtime_error naming the file and the
    // fault: a relay that cannot read its sessions does not start without them.
    void load_state();
    // Starts the watch on ends without a leg (once the relay listens).
    void start_watch();

    control_switches switches;

    // A new session; null when the relay holds as many as it takes.
    session* create();
    // Runs done on the I/O thread once the state file holds every change so
    // far (at once without a state file), never from within this call.
    void when_saved(std::function<void()> done);
    bool keeps_state() const { return m_writer != nullptr; }
    // Forgets the session; its connections are bound to nothing from then on.
    // The reason goes to the "session-end" event.
    void end(std::string sid, std::string_view reason = "closed");
    session* by_code(std::string const& code);
    session* by_sid(std::string const& sid);
    // The session and role the connection is bound to; null when unbound.
    session* bound(std::uint64_t conn_id, end_role* role = nullptr);
    void bind(connection& c, std::uint64_t rpc_channel, session& s, end_role role, long long method);
    // A join by the code from c on its VYNRPC channel: false while another
    // client is there (bound, with a leg, joined by the code on a live
    // connection, or awaited back after a restart). Admitted after
    // a former client, the session gets a new key.
    bool admit_joiner(connection& c, session& s, std::uint64_t rpc_channel);
    // A join by the code that finds the client held by connections that may
    // no longer answer (a computer that died, a path that froze): true when
    // they are to be asked first (ask_client), so that a dead one does not
    // keep its customer out.
    bool client_to_ask(connection& c, session const& s) const;
    // Asks each connection holding the session's client with a call on its
    // VYNRPC channel. One answer, or any bytes from one of them, within
    // switches.client_ask_limit keeps them all;
    // otherwise they are closed and the client's place is free. `then` runs
    // once it is known (on the I/O thread, never inside this call).
    void ask_client(session& s, connection& joining, std::function<void()> then);
    // The desk's graceful exit: its session ends at once when no client is
    // there; otherwise when the desk's connection ends, or desk_close_wait
    // passes, before its close-session call.
    void graceful_exit(std::uint64_t conn_id);
    // The desk's connection says it met its client (the client's version).
    void desk_met(std::uint64_t conn_id);
    // Why the session of sid is no longer the end's that comes back by sid
    // and key: reason_replaced when a newcomer by the code took it over from
    // that key, reason_desk_left when it ended as its desk left (the client's
    // link may break before the relay's call reaches it); empty otherwise.
    std::string gone_reason(std::string const& sid, std::string const& key) const;

    bool logged_in(std::uint64_t conn_id) const { return m_logged_in.count(conn_id) != 0; }
    void set_logged_in(std::uint64_t conn_id) { m_logged_in.insert(conn_id); }

    // A "VYNL2" opened on c: becomes the current leg of c's end and is joined
    // to the other end's current leg if there is one. False when c is bound
    // to no session.
    bool offer_leg(connection& c, std::uint64_t channel);
    // Bytes an end sent on a leg: copied where the admin asked; true when
    // they went to a port the leg is joined to, or wait while the session's
    // legs are held (and so not to a partner).
    bool tap(std::uint64_t conn_id, std::uint64_t channel, std::string_view bytes);
    // Closes the current legs of the session (each partner gets channel-closed).
    void break_legs(session& s);
    // Holds the session's leg bytes (both ends' channels fall silent while
    // the connections go on), or lets what waited through to the other end.
    void hold_legs(session& s, bool hold);
    // A call of the relay to the end's connection on its control channel;
    // false when the end has no live connection.
    bool server_call(session& s, end_role role, std::string const& body);
    // A "chat_live" named message: one log line per chat line.
    void chat_live(connection& c, std::string body);
    // A leg's channel has ended.
    void leg_ended(std::uint64_t conn_id, std::uint64_t channel);
    // The connection has ended.
    void forget(std::uint64_t conn_id);

    // An admin command about sessions or switches; nullopt when `command` is none of them.
    std::optional<std::string> admin(std::string const& command, std::istream& args);

private:
    struct binding {
        std::string sid;
        end_role role = end_role::desk;
    };
    std::shared_ptr<connection> live_leg(leg const& l) const;
    // The end has a live connection or leg.
    bool there(endpoint const& e) const;
    // Ends the sessions one of whose ends has been without a leg for the grace,
    // closing their connections; then waits for the next look.
    void watch();
    std::string describe(session const& s) const;
    std::string join_leg(session& s, end_role role, std::istream& args);
    // The live connections holding the client's place against a join from `except`.
    std::vector<std::shared_ptr<connection>> client_holders(session const& s, std::uint64_t except) const;
    // The client of a restarted relay that has not come back yet.
    bool client_awaited(session const& s) const;
    // The question of ask_client answered (or not, at its limit).
    void client_asked(std::string const& sid, bool answered);
    // A call to the client's connection, or to the connection that joined
    // by the code when none is bound; false when there is neither.
    bool call_client(session& s, std::string const& body);
    // Sends the call on the connection's VYNRPC channel and logs it.
    bool send_call(connection& c, std::uint64_t rpc_channel, std::string const& sid, end_role role,
                   std::string const& body);
    // The desk that gave its graceful exit has gone without closing: the
    // client is told and the session ends (its legs closed when asked).
    // So too a desk gone (without its graceful exit) before it met its client.
    void desk_left(std::string const& sid, bool break_its_legs = false, bool gone = false);
    // The client of a session whose desk has not met it yet: whether it
    // waits, and a desk gone too long (true: the client is to be told).
    // Asks a desk still connected whether it is there (desk_question.cpp).
    bool desk_gone_at_join(session& s, std::chrono::steady_clock::time_point now);
    void desk_asked(std::string const& sid, bool answered);
    // Has every session written to the state file, if any, off the I/O
    // thread (state_writer.h); a failure is logged (event "state-error") and
    // the sessions stay as they are in memory.
    void save_state();
    std::string state_text() const;

    relay_server& m_server;
    asio::steady_timer m_watch;
    std::map<std::string, session> m_sessions;                         // by sid
    std::map<std::string, std::string> m_codes;                        // code to sid
    std::map<std::uint64_t, binding> m_bindings;                       // connection id to its end
    std::map<std::pair<std::uint64_t, std::uint64_t>, binding> m_legs; // (conn, channel) to its end
    std::set<std::uint64_t> m_logged_in;
    struct client_question {
        std::vector<std::uint64_t> joins; // the connections that asked
        std::vector<std::function<void()>> then;
    };
    std::map<std::string, client_question> m_questions; // by sid
    // Sessions ended as their desk left: sid to the key they had, oldest first.
    std::deque<std::pair<std::string, std::string>> m_departures;
    std::uint64_t m_next_session = 1;
    std::unique_ptr<state_writer> m_writer; // last: its end writes what is pending from m_sessions
};

} // namespace relay
