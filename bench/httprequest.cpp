// The per-request cost of the request object without the listener: parsing a typical web-object
// POST, and reading a request plus writing a cached static-file reply (ready gzip copy) over a
// loopback connection. The whole-server figures (requests/s, p99 under wrk) come from the
// listener's benchmark; these show how much of them the request object takes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "src/qxhttprequest.h"
#include "src/qxresourcemgr.h"

namespace {

const std::string kBody = "_object=ConnectionMgr&_action=GetServerList&_server=db01&x=1";
const std::string kPost =
    "POST /api HTTP/1.1\r\nHost: 127.0.0.1:5555\r\nUser-Agent: Mozilla/5.0\r\nAccept: */*\r\n"
    "Accept-Encoding: gzip, deflate\r\nCookie: SessionID=0123456789abcdef0123456789abcdef\r\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: " +
    std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

void BM_ParsePost(benchmark::State& state) {
    for (auto _ : state) {
        qxHttpRequest req(kInvalidSocket, nullptr, nullptr, nullptr, 0);
        if (!req.ParseRequest(kPost.data(), static_cast<int>(kPost.size()))) state.SkipWithError("not parsed");
        benchmark::DoNotOptimize(req.GetParam("_action"));
    }
}
BENCHMARK(BM_ParsePost);

// One connection per iteration: connect, send a GET, read it, send a 40 KB stylesheet gzipped.
void BM_StaticReplyOverLoopback(benchmark::State& state) {
    std::string css;
    while (css.size() < 40000) css += ".table th { position: sticky; top: 0; color: var(--fg); }\n";
    auto entry = qxMakeResourceEntry("css/qorval_new.css", css.data(), css.size(), 1700000000);
    qxSocket listener;
    listener.Create();
    listener.SetReuseOptions();
    listener.BindAndListen(0, "127.0.0.1");
    int port = 0;
    listener.GetLocalAddress(nullptr, &port);
    const std::string get = "GET /css/qorval_new.css HTTP/1.1\r\nAccept-Encoding: gzip\r\n\r\n";
    std::string sink(1 << 17, '\0');
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        send(fd, get.data(), get.size(), 0);
        qxSocketHandle s = kInvalidSocket;
        listener.Accept(&s);
        {
            qxHttpRequest req(s, nullptr, nullptr, nullptr, 0);
            if (req.ReadRequest()) req.SendFileResponse(*entry, "text/css", nullptr, 1);
        }
        while (recv(fd, &sink[0], sink.size(), 0) > 0) {
        }
        close(fd);
    }
    listener.Close();
}
BENCHMARK(BM_StaticReplyOverLoopback)->UseRealTime();

}  // namespace
