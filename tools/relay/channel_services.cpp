// What each named service does with the bytes of its channels: ECHO, VYNRPC,
// VYNMSG, PLUGINS and VYNL2. Members of connection, on the relay's one I/O thread.
#include "tools/relay/codec.h"
#include "tools/relay/connection.h"
#include "tools/relay/control_methods.h"
#include "tools/relay/wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace relay {

namespace {

// Once this many bytes of one RPC packet are buffered at the start of a channel's input, on_rpc
// reserves room for the whole packet. For example, a 5 MiB packet gets one reservation after its
// first MiB, and its later bytes then grow the buffer in place.
constexpr std::size_t large_packet_part = 1024 * 1024;

// True for 1 to 10 ASCII digits only. "", "12a" and any 11-digit word are false. It tells a peer's
// call id from other first words of an RPC header; the id stays text, so no number overflow can
// happen here.
bool decimal(std::string_view s) {
    return !s.empty() && s.size() <= 10 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

// ---------------------------------------------------------------------------
// Channel data.

void connection::on_channel_data(std::uint64_t id, std::string_view payload, bool inside_tls) {
    // Channels are looked up per frame by id. A frame for an id that is gone is logged as a drop
    // and discarded, with no violation.
    auto it = m_channels.find(id);
    if (it == m_channels.end()) {
        // A frame may cross the relay's channel-closed or channel-error; not a breach.
        ev("drop")
            .num("conn", static_cast<std::int64_t>(m_id))
            .num("channel", static_cast<std::int64_t>(id))
            .num("bytes", static_cast<std::int64_t>(payload.size()));
        return;
    }
    channel& ch = it->second;
    // A channel's secure flag fixes whether its frames must arrive inside TLS. A frame on the
    // wrong side of TLS is a violation and is neither counted nor dispatched.
    if (ch.secure && !inside_tls) return violation("secure channel data outside TLS");
    if (!ch.secure && inside_tls) return violation("plain channel data inside TLS");
    // Only frames that pass both checks are counted.
    ch.bytes_in += payload.size();
    ++ch.frames_in;
    switch (ch.kind) {
    // The payload goes back on the same channel, with the channel's own secure flag.
    case service::echo:
        send_frame(id, payload, ch.secure);
        break;
    case service::rpc:
        on_rpc(id, ch, payload);
        break;
    case service::msg:
        on_message(id, payload);
        break;
    case service::plugins:
        on_plugins(id, ch, payload);
        break;
    // A session tap sees leg data first; when it takes the frame (true), the frame is neither
    // forwarded nor buffered. Otherwise a paired leg forwards to the partner's channel, and an
    // unpaired one buffers until leg_joined hands the buffer over.
    case service::leg:
        if (m_server.sessions().tap(m_id, id, payload)) break;
        if (auto p = ch.partner.lock()) {
            p->leg_data(ch.partner_channel, payload);
        } else if (ch.input.size() + payload.size() > max_unpaired_leg_bytes) {
            send_channel_error(id, "session leg buffer full");
        } else {
            ch.input.append(payload);
        }
        break;
    }
}

// Frames text as its decimal length, a newline, then the text. For example, "result 0\n" (9 bytes)
// goes out as "9\nresult 0\n". It returns false when the channel is missing or is not an RPC
// channel.
bool connection::send_rpc(std::uint64_t channel, std::string const& text) {
    auto it = m_channels.find(channel);
    if (it == m_channels.end() || it->second.kind != service::rpc) return false;
    send_frame(channel, std::to_string(text.size()) + "\n" + text, true);
    return true;
}

// Buffers the data, then takes as many whole packets as the buffer holds, moving pos past each
// one. The consumed prefix is erased once after the loop, not once per packet. The loop stops as
// soon as a handler or violation moves the phase off frames.
void connection::on_rpc(std::uint64_t id, channel& ch, std::string_view data) {
    ch.input.append(data);
    std::size_t pos = 0;
    while (m_phase == phase::frames) {
        packet_line line;
        std::string_view rest = std::string_view(ch.input).substr(pos);
        // A length above max_rpc_payload is for the parser to reject. need_more leaves the partial
        // line in the buffer for the next frame.
        parse_status s = parse_packet_line(rest, line, max_rpc_payload);
        if (s == parse_status::need_more) break;
        if (s == parse_status::malformed) return violation("malformed RPC length line");
        // A line that carries no packet is skipped by its size alone.
        if (line.ok_line) {
            pos += line.line_size;
            continue;
        }
        // The packet is not all here yet, so it waits for more data. pos stays at the packet's
        // start, so its bytes are kept.
        if (rest.size() - line.line_size < line.length) {
            // Room for the whole of a large packet at once, once a good part
            // of it is here: it then grows in place instead of being copied
            // at each doubling.
            if (pos == 0 && rest.size() >= large_packet_part) ch.input.reserve(line.line_size + line.length);
            break;
        }
        // The header runs up to the first newline and the body follows it. A packet with no
        // newline is all header, with an empty body.
        std::string_view packet = rest.substr(line.line_size, line.length);
        pos += line.line_size + line.length;
        std::size_t nl = packet.find('\n');
        std::string_view header = packet.substr(0, nl);
        std::string_view body = nl == std::string_view::npos ? std::string_view() : packet.substr(nl + 1);
        // The first space splits the header into its word and its argument; with no space the
        // argument is empty.
        std::size_t blank = header.find(' ');
        std::string_view word = header.substr(0, blank);
        std::string_view arg =
            blank == std::string_view::npos ? std::string_view() : header.substr(blank + 1);
        // "result 0" is a ping and is answered with the same line. Any other result id is handed
        // to the server's questions() as this connection's answer.
        if (word == "result") {
            if (arg == "0") {
                ev("rpc-ping")
                    .num("conn", static_cast<std::int64_t>(m_id))
                    .num("channel", static_cast<std::int64_t>(id));
                send_rpc(id, "result 0\n");
            } else {
                ev("rpc-result")
                    .num("conn", static_cast<std::int64_t>(m_id))
                    .str("id", arg)
                    .str("body", body);
                m_server.questions().rpc_result(m_id, std::string(arg));
            }
        } else if (decimal(word)) {
            ev("rpc-call")
                .num("conn", static_cast<std::int64_t>(m_id))
                .num("channel", static_cast<std::int64_t>(id))
                .str("id", word)
                .str("body", body);
            answer_control_call(m_server, *this, id, std::string(word), body);
        } else {
            return violation("RPC message without a call id");
        }
    }
    // A handler may have closed the connection, and then nothing more is done.
    if (m_phase == phase::closed) return;
    // The channel is looked up again instead of using ch, because the calls above may have removed
    // it.
    auto it = m_channels.find(id);
    if (it == m_channels.end()) return;
    it->second.input.erase(0, pos);
    release_if_empty(it->second.input);
}

// The head of a named message (an int, then the name) must pop, or the message is a violation.
// After it, b holds only the body. A body of "id" or "software_type" that fails to parse is
// ignored, and the earlier sid or role stands.
void connection::on_message(std::uint64_t id, std::string_view payload) {
    std::string b(payload), name;
    int zero = 0;
    try {
        xstd::packet_pop(b, zero, name);
    } catch (std::exception const&) {
        return violation("malformed named message");
    }
    // The connection says who it is with "id" (session id, key) and
    // "software_type"; later messages carry both.
    if (name == "id") {
        // The body is popped from a copy so that b stays whole for the log. The sid is taken only
        // when both the sid and the key pop.
        std::string sid, key, rest = b;
        try {
            rulo_packet_pop(rest, sid, key);
            m_msg_sid = sid;
        } catch (std::exception const&) {
        }
    } else if (name == "software_type") {
        std::string role, rest = b;
        try {
            rulo_packet_pop(rest, role);
            m_msg_role = role;
        } catch (std::exception const&) {
        }
    }
    // Every message is logged with the sid and role known so far, including those set by this very
    // message.
    ev("message")
        .num("conn", static_cast<std::int64_t>(m_id))
        .num("channel", static_cast<std::int64_t>(id))
        .str("name", name)
        .str("sid", m_msg_sid)
        .str("role", m_msg_role)
        .str("body", b);
    if (name == "chat_live") m_server.sessions().chat_live(*this, b);
    if (name == "message") log_posted_text(b);
}

// A transcript needs a map and a kind popped with nothing left after them, and the kind must be
// one of the two. Anything else is logged whole as comments. A form missing from the map logs as
// "" through operator[].
void connection::log_posted_text(std::string body) {
    // A transcript is a packet of its kind ("desk_chat" or "client_chat"),
    // then a map of its two forms (the map on top); anything else, the
    // session message among them, is logged as comments, as it is.
    std::string kind;
    std::map<std::string, std::string> forms;
    bool transcript = false;
    try {
        std::string rest = body;
        xstd::packet_pop(rest, forms, kind);
        transcript = rest.empty() && (kind == "desk_chat" || kind == "client_chat");
    } catch (std::exception const&) {
        transcript = false;
    }
    if (transcript) {
        ev("transcript")
            .num("conn", static_cast<std::int64_t>(m_id))
            .str("sid", m_msg_sid)
            .str("role", m_msg_role)
            .str("kind", kind)
            .str("plain", forms["CHAT_TRANSCRIPT_PLAIN"])
            .str("html", forms["CHAT_TRANSCRIPT"]);
    } else {
        ev("comments")
            .num("conn", static_cast<std::int64_t>(m_id))
            .str("sid", m_msg_sid)
            .str("role", m_msg_role)
            .str("text", body);
    }
}

// The first packet field is the command. A download also carries a name and an offset, and a
// cancel a name. A command that fails to parse is a violation; an unknown one is only logged.
void connection::on_plugins(std::uint64_t id, channel& ch, std::string_view payload) {
    std::string b(payload), command, name;
    unsigned long long offset = 0;
    try {
        rulo_packet_pop(b, command);
        if (command == "download")
            xstd::packet_pop(b, name, offset);
        else if (command == "cancel")
            rulo_packet_pop(b, name);
    } catch (std::exception const&) {
        return violation("malformed download command");
    }
    if (command == "download") {
        start_download(id, ch, name, offset);
    } else if (command == "cancel") {
        // Cancelling a name that is not running is only logged, with pending false.
        auto it = ch.downloads.find(name);
        ev("cancel")
            .num("conn", static_cast<std::int64_t>(m_id))
            .str("name", name)
            .flag("pending", it != ch.downloads.end());
        // The file is closed and the name leaves both the map and the turn order. A parked timer
        // then finds nothing and stops.
        if (it != ch.downloads.end()) {
            ::close(it->second.fd);
            ch.downloads.erase(it);
            ch.download_order.erase(std::remove(ch.download_order.begin(), ch.download_order.end(), name),
                                    ch.download_order.end());
        }
    } else {
        ev("control-ignored").num("conn", static_cast<std::int64_t>(m_id)).str("command", command);
    }
}

// The checks run in order, and the first failure sends an "error" packet naming the file and logs
// it. Each failure path closes any descriptor it opened.
void connection::start_download(std::uint64_t id, channel& ch, std::string const& name,
                                std::uint64_t offset) {
    ev("download")
        .num("conn", static_cast<std::int64_t>(m_id))
        .str("name", name)
        .num("offset", static_cast<std::int64_t>(offset));
    auto fail = [&](std::string const& text) {
        ev("download-error")
            .num("conn", static_cast<std::int64_t>(m_id))
            .str("name", name)
            .str("error", text);
        send_frame(id, make_packet(std::string("error"), name, text), false);
    };
    // A second request for a name restarts it.
    if (auto it = ch.downloads.find(name); it != ch.downloads.end()) {
        ::close(it->second.fd);
        ch.downloads.erase(it);
        ch.download_order.erase(std::remove(ch.download_order.begin(), ch.download_order.end(), name),
                                ch.download_order.end());
    }
    if (m_server.opts().files_dir.empty()) return fail("No files are served");
    // The limit counts the running downloads of every channel of this connection, not just this
    // one.
    std::size_t running = 0;
    for (auto const& [cid, c] : m_channels) running += c.downloads.size();
    if (running >= max_downloads_per_connection) return fail("Too many downloads");
    if (!safe_file_name(name)) return fail("Invalid file name");
    int fd = ::open((m_server.opts().files_dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Only regular files are served.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return fail("File not found");
    }
    // An offset equal to the size is accepted. The first slice is then 0 bytes, which counts as
    // last, so only "complete" is sent.
    if (offset > static_cast<std::uint64_t>(st.st_size)) {
        ::close(fd);
        return fail("Offset beyond the end of the file");
    }
    download d;
    d.fd = fd;
    d.offset = offset;
    d.size = static_cast<std::uint64_t>(st.st_size);
    // A fault set in the server options for this name changes how the download is served.
    if (auto f = m_server.opts().download_faults.find(name); f != m_server.opts().download_faults.end())
        d.fault = f->second;
    if (d.fault.what == download_fault::error) {
        ::close(fd);
        ev("download-fault").str("name", name).str("fault", "error").num("sent", 0);
        return fail(d.fault.text);
    }
    // short_by_one withholds the final byte. It is skipped when nothing remains, so with size 100
    // and offset 100 the size stays 100.
    if (d.fault.what == download_fault::short_by_one && d.size > d.offset) --d.size;
    // The download joins the end of this channel's turn order and is pumped at once.
    ch.downloads[name] = d;
    ch.download_order.push_back(name);
    pump_downloads();
}

void connection::pump_downloads() {
    // One slice of each running download in turn, and only while nothing
    // waits to be written, neither in the relay nor unsent in the socket:
    // frames of the other channels queued meanwhile go first, behind at most
    // the low-water mark and a slice. Sending may end the connection (and
    // with it every channel), so the channel is looked up afresh for each slice.
    bool progress = true;
    // Each pass of the loop is a round that takes one slice of each channel's front download.
    // Rounds repeat only while the connection's output queue is empty.
    while (progress && m_phase == phase::frames && m_out_bytes == 0) {
        progress = false;
        std::vector<std::uint64_t> ids;
        // running also covers parked downloads, which are absent from download_order.
        bool running = false; // a rated download may be parked for its next turn
        for (auto const& [id, ch] : m_channels) {
            if (!ch.download_order.empty()) ids.push_back(id);
            running = running || !ch.downloads.empty();
        }
        mark_unsent(running);
        // When only parked downloads are left, their timers restart the pump.
        if (ids.empty()) return;
        if (socket_backlogged()) return await_drain();
        for (std::uint64_t id : ids) {
            if (m_phase != phase::frames) return;
            auto it = m_channels.find(id);
            if (it == m_channels.end() || it->second.download_order.empty()) continue;
            channel& ch = it->second;
            progress = true;
            // The front name is taken off and, unless finished or parked, put back at the end, so
            // the downloads of a channel take turns.
            std::string name = ch.download_order.front();
            ch.download_order.pop_front();
            // d is a copy, so it stays usable after the entry is erased below.
            download d = ch.downloads[name];
            std::uint64_t step = std::min<std::uint64_t>(download_slice, d.size - d.offset);
            // A rate fault caps each slice at a tenth of its value, at least 1 byte, and parks 100
            // ms between slices. A value of 5000 gives 500 bytes per 100 ms, about 5000 bytes a
            // second.
            if (d.fault.what == download_fault::rate)
                step = std::min<std::uint64_t>(step, std::max<std::uint64_t>(1, d.fault.value / 10));
            // break_after trims the slice so that exactly value bytes are sent in all. With offset
            // 1000 and value 1500, a larger slice becomes 500; an offset already at or past value
            // gives 0.
            bool const breaking =
                d.fault.what == download_fault::break_after && d.offset + step >= d.fault.value;
            if (breaking) step = d.fault.value > d.offset ? d.fault.value - d.offset : 0;
            std::size_t const n = static_cast<std::size_t>(step);
            std::string data(n, '\0');
            ssize_t got = n ? ::pread(d.fd, data.data(), n, static_cast<off_t>(d.offset)) : 0;
            // Last means the whole slice was read and reaches the size, and the download is not
            // breaking.
            bool const last = !breaking && got == static_cast<ssize_t>(n) && d.offset + n == d.size;
            // A short read, the last slice and a break all end the download; its descriptor is
            // closed and its entry removed.
            if (got != static_cast<ssize_t>(n) || last || breaking) {
                ::close(d.fd);
                ch.downloads.erase(name);
            } else if (d.fault.what == download_fault::rate) {
                ch.downloads[name].offset += n;
                park_download(id, name);
            } else {
                ch.downloads[name].offset += n;
                ch.download_order.push_back(name);
            }
            // After a short read, an error packet is sent in place of the data.
            if (got != static_cast<ssize_t>(n)) {
                send_frame(id, make_packet(std::string("error"), name, std::string("Read error")), false);
                continue;
            }
            // corrupt flips the low bit of the final byte; long_by_one adds one zero byte after
            // it.
            if (last && d.fault.what == download_fault::corrupt && n) data.back() ^= 1;
            if (last && d.fault.what == download_fault::long_by_one) data.push_back('\0');
            if (!data.empty())
                send_frame(id, make_packet(std::string("pkt"), name, blob{std::move(data)}), false);
            if (breaking) {
                // Once: the next download of the ticket goes through.
                m_server.set_download_fault(name, {});
                ev("download-fault")
                    .str("name", name)
                    .str("fault", "break")
                    .num("sent", static_cast<std::int64_t>(d.offset + n));
                // What was sent still reaches the client; then the relay's side ends.
                if (m_tunnelled || m_out.empty()) return close("download-fault break");
                m_phase = phase::rejected;
                m_close_after_write = true;
                arm_timer(refusal_linger, "download-fault break");
                return;
            }
            // long_by_one's logged size counts its extra byte.
            if (last && d.fault.what != download_fault::none && d.fault.what != download_fault::rate)
                ev("download-fault")
                    .str("name", name)
                    .str("fault", fault_name(d.fault.what))
                    .num("sent",
                         static_cast<std::int64_t>(d.size + (d.fault.what == download_fault::long_by_one)));
            if (last) {
                ev("download-complete")
                    .num("conn", static_cast<std::int64_t>(m_id))
                    .str("name", name)
                    .num("size", static_cast<std::int64_t>(d.size));
                send_frame(id, make_packet(std::string("complete"), name), false);
            }
        }
    }
}

// Marks the download parked and requeues it after 100 ms. The timer captures its own shared_ptr to
// stay alive, and holds the connection only weakly.
void connection::park_download(std::uint64_t channel, std::string const& name) {
    ch_download(channel, name)->parked = true;
    auto timer = std::make_shared<asio::steady_timer>(m_timer.get_executor(), std::chrono::milliseconds(100));
    timer->async_wait([weak = weak_from_this(), timer, channel, name](asio::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->m_phase != phase::frames) return;
        download* d = self->ch_download(channel, name);
        // A restart replaces the entry with an unparked one, so the old timer finds parked false
        // and does nothing.
        if (!d || !d->parked) return; // cancelled or restarted meanwhile
        d->parked = false;
        self->m_channels[channel].download_order.push_back(name);
        self->pump_downloads();
    });
}

// Points into the channel's map; returns nullptr when the channel or the name is missing.
connection::download* connection::ch_download(std::uint64_t channel, std::string const& name) {
    auto c = m_channels.find(channel);
    if (c == m_channels.end()) return nullptr;
    auto d = c->second.downloads.find(name);
    return d == c->second.downloads.end() ? nullptr : &d->second;
}

// ---------------------------------------------------------------------------
// Session legs and channel ends.

void connection::leg_data(std::uint64_t channel, std::string_view data) {
    // Data for a channel this connection no longer has is dropped.
    if (m_channels.count(channel)) send_frame(channel, data, false);
}

void connection::leg_joined(std::uint64_t id, std::weak_ptr<connection> partner,
                            std::uint64_t partner_channel) {
    auto it = m_channels.find(id);
    if (it == m_channels.end()) return;
    it->second.partner = partner;
    it->second.partner_channel = partner_channel;
    // The buffer is moved out before forwarding, so the channel's input is empty when
    // recount_unfinished runs and no bytes are sent twice.
    std::string waiting;
    waiting.swap(it->second.input);
    recount_unfinished();
    if (auto p = partner.lock(); p && !waiting.empty()) p->leg_data(partner_channel, waiting);
}

bool connection::is_open_leg(std::uint64_t channel) const {
    auto it = m_channels.find(channel);
    return it != m_channels.end() && it->second.kind == service::leg && m_phase == phase::frames;
}

// Unlike part_leg, this tells the peer that the channel closed, except while the relay stops.
void connection::leg_ended(std::uint64_t id) {
    auto it = m_channels.find(id);
    if (it == m_channels.end()) return;
    it->second.partner.reset();
    // A stopping relay closes this connection next: both ends lose the relay
    // alike, and neither may read that the other one went.
    if (m_server.stopping()) return;
    send_channel_closed(id, true);
}

void connection::part_leg(std::uint64_t id) {
    auto it = m_channels.find(id);
    if (it == m_channels.end()) return;
    it->second.partner.reset();
}

// A packet is sent only on a message channel, with the secure flag set, as send_rpc does; any
// other channel gives false.
bool connection::send_message(std::uint64_t channel, std::string const& packet) {
    auto it = m_channels.find(channel);
    if (it == m_channels.end() || it->second.kind != service::msg) return false;
    send_frame(channel, packet, true);
    return true;
}

} // namespace relay
