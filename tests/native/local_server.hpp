// A TCP server on 127.0.0.1 for the native HTTP tests: each accepted
// connection is handed to `serve` on a detached thread of its own.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

// Starts listening on a free port and returns it.
inline int start_local_server(void (*serve)(int fd)) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(lfd, 64);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread([lfd, serve] {
        for (int fd; (fd = ::accept(lfd, nullptr, nullptr)) >= 0;) std::thread(serve, fd).detach();
    }).detach();
    return ntohs(addr.sin_port);
}
