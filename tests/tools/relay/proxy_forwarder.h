// A reverse proxy in front of the relay, as the relay's proxy tests play it:
// it listens on 127.0.0.1 (port()), and for each connection it accepts it
// connects to the relay from 127.0.0.9, sends the PROXY protocol header that
// `header` makes for it (the count of connections before it, from 0), and
// then passes the bytes both ways until either side ends. One thread of its
// own polls every socket; the destructor stops and joins it and closes them.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace relay_test {

class proxy_forwarder {
public:
    using header_fn = std::function<std::string(std::size_t index)>;
    proxy_forwarder(unsigned short relay_port, header_fn header);
    ~proxy_forwarder();
    proxy_forwarder(proxy_forwarder const&) = delete;
    proxy_forwarder& operator=(proxy_forwarder const&) = delete;

    unsigned short port() const { return m_port; }

    // PROXY headers naming a TCP client at IPv4 address `source`.
    static std::string v1(std::string const& source, unsigned short source_port);
    static std::string v2(std::string const& source, unsigned short source_port);

private:
    void run();

    int m_listener = -1;
    unsigned short m_port = 0, m_relay_port;
    header_fn m_header;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace relay_test
