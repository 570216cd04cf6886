// Self-test of the test HTTP server fixture, with a plain socket client (and curl when present).
#include "fixtures/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>

#include "fixtures/run_tool.h"
#include "fixtures/temp_dir.h"

namespace {

struct Response {
    int status = 0;  // 0: no answer
    std::string head;
    std::string body;
    std::string header(const std::string& name) const {
        std::string key = "\r\n" + name + ": ";
        size_t at = head.find(key);
        if (at == std::string::npos) return "";
        size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// Sends one raw request (Connection: close is added) and reads until the server closes.
Response rawRequest(unsigned port, const std::string& requestLine, const std::string& headers = "") {
    Response response;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to port " << port;
        if (fd >= 0) close(fd);
        return response;
    }
    std::string request =
        requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "Connection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "send failed";
    }
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 1000) <= 0) continue;
        char buffer[4096];
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) break;
        data.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return response;
    response.head = data.substr(0, end);
    response.body = data.substr(end + 4);
    response.status = std::atoi(response.head.substr(response.head.find(' ') + 1).c_str());
    return response;
}

bool haveCurl() {
    return runTool({"curl", "--version"});
}

TEST(HttpServerFixture, ServesFileAndRecordsRequest) {
    HttpTestServer server;
    server.addFile("repo/data.txt", "content\n");
    Response response = rawRequest(server.port(), "GET /repo/data.txt?a=1 HTTP/1.1", "X-Probe: yes\r\n");
    EXPECT_EQ(200, response.status);
    EXPECT_EQ("content\n", response.body);
    EXPECT_EQ("8", response.header("Content-Length"));

    std::vector<HttpRequest> requests = server.requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/repo/data.txt?a=1", requests[0].target);
    EXPECT_EQ("/repo/data.txt", requests[0].path);
    EXPECT_EQ("a=1", requests[0].query);
    EXPECT_EQ("main", requests[0].listener);
    EXPECT_EQ(200, requests[0].status);
    EXPECT_EQ("yes", requests[0].header("x-probe"));
    EXPECT_FALSE(requests[0].hasHeader("Pragma"));

    EXPECT_TRUE(server.clearRequests());
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpServerFixture, NotFoundAndFixedStatus) {
    HttpTestServer server;
    EXPECT_EQ(404, rawRequest(server.port(), "GET /missing HTTP/1.1").status);
    EXPECT_EQ(404, rawRequest(server.port(), "GET /../../etc/passwd HTTP/1.1").status);
    ASSERT_TRUE(server.setStatus("/broken", 500, "kaputt"));
    Response response = rawRequest(server.port(), "GET /broken HTTP/1.1");
    EXPECT_EQ(500, response.status);
    EXPECT_EQ("kaputt", response.body);
    ASSERT_TRUE(server.setFailTimes("/once", 1, 503));
    server.addFile("once", "fine");
    EXPECT_EQ(503, rawRequest(server.port(), "GET /once HTTP/1.1").status);
    EXPECT_EQ(200, rawRequest(server.port(), "GET /once HTTP/1.1").status);
}

TEST(HttpServerFixture, RedirectChainAlternatesPorts) {
    HttpTestServer server;
    server.addFile("final", "done");
    ASSERT_TRUE(server.setRedirectChain("/start", 3, "/final?x=1", 307, RedirectPort::Alternate));
    unsigned port = server.port();
    std::string target = "/start";
    std::vector<std::string> locations;
    Response response;
    for (int hop = 0; hop < 4; ++hop) {
        response = rawRequest(port, "GET " + target + " HTTP/1.1");
        if (response.status != 307) break;
        std::string location = response.header("Location");
        locations.push_back(location);
        std::string prefix = "http://127.0.0.1:";
        ASSERT_EQ(0u, location.find(prefix)) << location;
        size_t slash = location.find('/', prefix.size());
        port = static_cast<unsigned>(std::stoul(location.substr(prefix.size(), slash - prefix.size())));
        target = location.substr(slash);
    }
    EXPECT_EQ(200, response.status);
    EXPECT_EQ("done", response.body);
    ASSERT_EQ(3u, locations.size());
    EXPECT_EQ(server.secondUrl("/start?hop=1"), locations[0]);
    EXPECT_EQ(server.url("/start?hop=2"), locations[1]);
    EXPECT_EQ(server.secondUrl("/final?x=1"), locations[2]);
    std::vector<HttpRequest> requests = server.requests();
    ASSERT_EQ(4u, requests.size());
    EXPECT_EQ("second", requests[1].listener);
    EXPECT_EQ("x=1", requests[3].query);
}

TEST(HttpServerFixture, DroppedAndRefusedConnections) {
    HttpTestServer server;
    server.addFile("flaky", "ok");
    ASSERT_TRUE(server.setCloseConnection("/flaky", 1));
    EXPECT_EQ(0, rawRequest(server.port(), "GET /flaky HTTP/1.1").status);
    EXPECT_EQ(200, rawRequest(server.port(), "GET /flaky HTTP/1.1").status);
    std::vector<HttpRequest> requests = server.requestsFor("/flaky");
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(0, requests[0].status);
    EXPECT_EQ(200, requests[1].status);

    RefusedPort refused;
    ASSERT_NE(0u, refused.port());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(refused.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(ECONNREFUSED, errno);
    close(fd);
}

TEST(HttpServerFixture, DigestChallenge) {
    HttpTestServer server;
    server.addFile("secure/file", "secret content");
    ASSERT_TRUE(server.addDigestRealm("/secure/", "Updates Realm", {{"device", "pa ss"}}));
    Response response = rawRequest(server.port(), "GET /secure/file HTTP/1.1");
    EXPECT_EQ(401, response.status);
    std::string challenge = response.header("WWW-Authenticate");
    EXPECT_EQ(0u, challenge.find("Digest realm=\"Updates Realm\", nonce=\"")) << challenge;
    EXPECT_NE(std::string::npos, challenge.find("qop=\"auth\"")) << challenge;
    EXPECT_NE(std::string::npos, challenge.find("algorithm=MD5")) << challenge;

    if (!haveCurl()) GTEST_SKIP() << "curl not installed: Digest answer not checked";
    std::string output;
    EXPECT_TRUE(
        runTool({"curl", "-sS", "--fail", "--digest", "-u", "device:pa ss", server.url("/secure/file")}, &output))
        << output;
    EXPECT_EQ("secret content", output);
    EXPECT_FALSE(runTool({"curl", "-sS", "--fail", "--digest", "-u", "device:wrong", server.url("/secure/file")}));
    std::vector<HttpRequest> requests = server.requestsFor("/secure/file");
    ASSERT_EQ(5u, requests.size());
    EXPECT_EQ(200, requests[2].status);
    EXPECT_EQ("device", requests[2].authUser);
    EXPECT_EQ(401, requests[4].status);
}

TEST(HttpServerFixture, ProxyDemandsCredentials) {
    HttpTestServer server;
    server.addFile("pkg", "through the proxy");
    ASSERT_TRUE(server.enableProxy({{"proxyuser", "proxypass"}}, {"Basic", "Digest"}));
    Response response = rawRequest(server.port(), "GET http://updates.example.invalid/pkg HTTP/1.1");
    EXPECT_EQ(407, response.status);
    EXPECT_NE(std::string::npos, response.head.find("Proxy-Authenticate: Basic realm=\"proxy\""));
    EXPECT_NE(std::string::npos, response.head.find("Proxy-Authenticate: Digest realm=\"proxy\""));
    // "proxyuser:proxypass" in base64.
    response = rawRequest(server.port(), "GET http://updates.example.invalid/pkg HTTP/1.1",
                          "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5cGFzcw==\r\n");
    EXPECT_EQ(200, response.status);
    EXPECT_EQ("through the proxy", response.body);
    std::vector<HttpRequest> requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_TRUE(requests[1].viaProxy);
    EXPECT_EQ("updates.example.invalid", requests[1].host);
    EXPECT_EQ("/pkg", requests[1].path);
    EXPECT_EQ("proxyuser", requests[1].proxyUser);
}

TEST(HttpServerFixture, TlsWithTestAuthority) {
    if (!haveCurl()) GTEST_SKIP() << "curl not installed";
    TempDir certs;
    TestCertificates files = makeTestCertificates(certs.path());
    ASSERT_FALSE(files.serverCert.empty());
    EXPECT_FALSE(files.caHash.empty());
    HttpTestServer server;
    server.addFile("index", "over tls");
    server.enableTls(files.serverCert, files.serverKey);
    ASSERT_NE(0u, server.tlsPort());
    std::string output;
    EXPECT_TRUE(runTool({"curl", "-sS", "--fail", "--cacert", files.caCert, server.tlsUrl("/index")}, &output))
        << output;
    EXPECT_EQ("over tls", output);
    EXPECT_TRUE(
        runTool({"curl", "-sS", "--fail", "--cacert", files.caCert, server.tlsUrl("/index", "localhost")}, &output))
        << output;
    // Not trusted without the authority (curl's default store does not know it).
    TestCertificates other = makeTestCertificates(certs.path(), "other");
    EXPECT_FALSE(runTool({"curl", "-sS", "--fail", "--cacert", other.caCert, server.tlsUrl("/index")}));
    std::vector<HttpRequest> requests = server.requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("tls", requests[0].listener);
    // The server notes the refused handshake just after curl gave up: poll with a deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.tlsErrors().empty() && std::chrono::steady_clock::now() < deadline) {
        poll(nullptr, 0, 10);
    }
    EXPECT_EQ(1u, server.tlsErrors().size());
}

}  // namespace
