// TCP servers on 127.0.0.1 for the native HTTP tests, and the bits of HTTP
// their handlers write.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

// A socket listening on a free port of 127.0.0.1; `port` gets the port.
inline int listen_on_loopback(int backlog, int& port) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(lfd, backlog);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return lfd;
}

// Starts listening on a free port and returns it: each accepted connection is
// handed to `serve` on a detached thread of its own.
inline int start_local_server(void (*serve)(int fd)) {
    int port = 0;
    const int lfd = listen_on_loopback(64, port);
    std::thread([lfd, serve] {
        for (int fd; (fd = ::accept(lfd, nullptr, nullptr)) >= 0;) std::thread(serve, fd).detach();
    }).detach();
    return port;
}

inline void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// A whole response that closes the connection.
inline std::string reply(int status, const std::string& extra_headers, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

// The head of the request that comes in on `fd` (without its blank line).
inline std::string read_request_head(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
    }
    return req.substr(0, req.find("\r\n\r\n"));
}

// The target of a request line ("GET /x HTTP/1.1" gives "/x").
inline std::string request_path(const std::string& head) {
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::size_t sp = line.find(' ');
    return line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
}

// The reply of the redirecting routes that the client tests share, or the
// empty text for any other path:
//   /chain/N       redirects N times (302), then answers "end of chain"
//   /to-localhost  307 to http://localhost:<port>/ok (another origin)
//   /to-same       307 to /ok
//   /to-ftp        302 to an ftp address
//   /see-other     303 to /ok
inline std::string redirect_reply(const std::string& path, int port) {
    if (path.rfind("/chain/", 0) == 0) {
        const int n = std::atoi(path.c_str() + 7);
        return n > 0 ? reply(302, "Location: /chain/" + std::to_string(n - 1) + "\r\n", "")
                     : reply(200, "", "end of chain");
    }
    if (path == "/to-localhost")
        return reply(307, "Location: http://localhost:" + std::to_string(port) + "/ok\r\n", "");
    if (path == "/to-same") return reply(307, "Location: /ok\r\n", "");
    if (path == "/to-ftp") return reply(302, "Location: ftp://127.0.0.1/x\r\n", "");
    if (path == "/see-other") return reply(303, "Location: /ok\r\n", "");
    return {};
}
