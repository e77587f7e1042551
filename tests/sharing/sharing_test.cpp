// Sharing and the secure address through the real program.
#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

#include <boost/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/mux.h"
#include "sharing/sharing.h"
#include "support/http_client.h"
#include "support/program.h"

namespace fh::test {
namespace {

using Clock = std::chrono::system_clock;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The certificate the secure listener presents, as openssl prints it.
std::string servedCertificate(int port) {
  return run("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
             " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -text -dates 2>/dev/null");
}

// "notBefore=Dec 14 09:00:00 2026 GMT" as seconds since 1970.
time_t notBefore(const std::string& text) {
  auto at = text.find("notBefore=");
  if (at == std::string::npos) return 0;
  std::tm tm{};
  strptime(text.c_str() + at + 10, "%b %d %H:%M:%S %Y", &tm);
  return timegm(&tm);
}

boost::json::object share(int port, const std::string& method = "GET", const std::string& body = "") {
  Reply r = request(port, method, "/api/share", "", body);
  EXPECT_EQ(r.status, 200) << r.body;
  return boost::json::parse(r.body).as_object();
}

TEST(SharingTest, SharesOnTheNextFreePortAndRemembersTheChoice) {
  DriveCopy drive;
  int port = unusedPort();
  {
    Program p(drive.program(), {"-nobrowser", "-nolaunch", "-port", std::to_string(port), "-share"});
    ASSERT_EQ(p.port(), port) << p.err();
    ASSERT_TRUE(p.waitFor("Sharing with other devices on this network:\n")) << p.out();
    auto s = share(port);
    EXPECT_EQ(s.at("on"), true);
    EXPECT_EQ(s.at("local"), true);
    EXPECT_EQ(s.at("error"), "");
    // The next free port above the library's own (another test may hold
    // the very next one); every link names the same.
    int sharePort = 0;
    for (const auto& link : s.at("links").as_array()) {
      std::smatch m;
      const std::string l(link.as_string());
      ASSERT_TRUE(std::regex_search(l, m, std::regex(":(\\d+)/$"))) << l;
      if (!sharePort) sharePort = std::stoi(m[1].str());
      EXPECT_EQ(std::stoi(m[1].str()), sharePort) << l;
    }
    if (!sharePort) sharePort = port + 1;  // no network address to name it
    EXPECT_GT(sharePort, port);
    EXPECT_LE(sharePort, port + 59);
    // The shared listener answers on every interface, without the loopback's Host check.
    EXPECT_EQ(get(sharePort, "/api/status", "Host: library.example:1\r\n").status, 200);
    auto settings = boost::json::parse(get(port, "/api/settings").body).as_object();
    EXPECT_EQ(settings.at("share").at("on"), true);

    // Switched off from the screen: remembered for the next start.
    EXPECT_EQ(share(port, "POST", R"({"on":false})").at("on"), false);
    ASSERT_TRUE(p.waitFor("Sharing stopped.\n"));
    EXPECT_EQ(request(port, "POST", "/api/share", "", "{").status, 400);
    EXPECT_EQ(share(port, "POST", R"({"on":true})").at("on"), true);
    std::ifstream f(drive.settingsFile());
    std::stringstream saved;
    saved << f.rdbuf();
    EXPECT_NE(saved.str().find("\"share\": true"), std::string::npos) << saved.str();
  }
  Program again(drive.program(), {"-nobrowser", "-nolaunch", "-port", std::to_string(port)});
  ASSERT_GT(again.port(), 0);
  ASSERT_TRUE(again.waitFor("Sharing with other devices on this network:\n")) << again.out();
}

TEST(SharingTest, NoFreePortToShareOn) {
  PortBlock blocked(60);
  DriveCopy drive;
  blocked.release(0);  // the main port itself is free
  Program p(drive.program(), {"-nobrowser", "-nolaunch", "-port", std::to_string(blocked.base()), "-share"});
  int port = p.port();
  ASSERT_EQ(port, blocked.base());
  auto s = share(port);
  EXPECT_EQ(s.at("on"), false);
  EXPECT_EQ(s.at("error"), "No free network port to share on.");
  EXPECT_EQ(s.at("links").as_array().size(), 0u);
}

TEST(SharingTest, SecureAddressFollowsThePhonesClock) {
  DriveCopy drive;
  Program p(drive.program(), {"-nobrowser", "-nolaunch", "-port", std::to_string(unusedPort())});
  int port = p.port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(get(port, "/api/secure").body,
            "{\"ok\":false,\"why\":\"The library isn't being shared with other devices.\"}\n");
  share(port, "POST", R"({"on":true})");

  // A phone a year ahead: the certificate starts a day before the phone's time.
  const time_t phone = time(nullptr) + 365 * 24 * 3600;
  auto secure = boost::json::parse(get(port, "/api/secure?now=" + std::to_string(phone * 1000LL)).body).as_object();
  ASSERT_EQ(secure.at("ok"), true) << boost::json::serialize(secure);
  int tlsPort = static_cast<int>(secure.at("port").as_int64());
  EXPECT_GE(tlsPort, sharing::Sharing::kSecureFirst);
  EXPECT_LE(tlsPort, sharing::Sharing::kSecureLast);
  ASSERT_TRUE(p.waitFor("Secure address (for the map's \"where am I\"): https://")) << p.out();
  std::string cert = servedCertificate(tlsPort);
  EXPECT_NEAR(static_cast<double>(notBefore(cert)), static_cast<double>(phone - 24 * 3600), 5) << cert;
  EXPECT_NE(cert.find("Subject: O = CAIRN library (made on this device), CN = The library on this Wi-Fi"), std::string::npos) << cert;
  EXPECT_NE(cert.find("Issuer: O = CAIRN library (made on this device), CN = The library on this Wi-Fi"), std::string::npos);
  EXPECT_NE(cert.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(cert.find("X509v3 Key Usage: critical\n                Digital Signature\n"), std::string::npos) << cert;
  EXPECT_NE(cert.find("TLS Web Server Authentication"), std::string::npos);
  EXPECT_NE(cert.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(cert.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(cert.find("IP Address:127.0.0.1"), std::string::npos);
  char host[256] = {};
  gethostname(host, sizeof host);
  EXPECT_NE(cert.find(std::string("DNS:") + host + ", DNS:" + host + ".local"), std::string::npos) << cert;
  EXPECT_NE(cert.find("Validity"), std::string::npos);

  // The box's own clock within a minute: the same certificate and port.
  auto again = boost::json::parse(get(port, "/api/secure").body).as_object();
  EXPECT_EQ(again.at("port"), tlsPort);
  EXPECT_EQ(notBefore(servedCertificate(tlsPort)), notBefore(cert));
  // Years out of range are ignored; so is anything not a number.
  for (const char* now : {"1672531200000", "7258118400000", "soon"})
    EXPECT_EQ(boost::json::parse(get(port, std::string("/api/secure?now=") + now).body).at("ok"), true);

  // Pages come over HTTPS too.
  std::string page = run("curl -sk https://127.0.0.1:" + std::to_string(tlsPort) + "/api/status");
  EXPECT_NE(page.find("\"docs\""), std::string::npos) << page;
  EXPECT_EQ(run("curl -sk --tls-max 1.1 -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(tlsPort) + "/"),
            "000");

  // Switched off and on: no secure listener until asked again.
  share(port, "POST", R"({"on":false})");
  EXPECT_EQ(run("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(tlsPort) + "/"), "000");
  share(port, "POST", R"({"on":true})");
  EXPECT_EQ(run("curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(tlsPort) + "/"), "000");
}

TEST(SharingTest, CertificateReplacementAtMostOnceAMinute) {
  // In-process: a certificate that does not fit the asking clock is
  // replaced only when the current one is over a minute old.
  http::Mux mux;
  sharing::Sharing s(mux, unusedPort(), nullptr);
  ASSERT_TRUE(s.startShare().ok());
  auto now = Clock::now();
  auto first = s.secureFor(now + std::chrono::hours(24 * 365));
  ASSERT_TRUE(first.ok()) << first.error();
  time_t phoneStart = notBefore(servedCertificate(*first));
  ASSERT_TRUE(s.secureFor(now).ok());
  EXPECT_EQ(notBefore(servedCertificate(*first)), phoneStart);  // not replaced within the minute
  s.stopShare();
  // Let the connection threads finish (and OpenSSL free their per-thread
  // state) before the test program ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

TEST(SharingTest, CallersOnAnotherHostCannotSwitchIt) {
  if (geteuid() != 0 || system("ip netns add fhshare >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs root and network namespaces";
  // A second host on this machine: a namespace joined by a veth pair, with
  // addresses of its own that nothing else uses.
  std::string setup =
      "ip link add fhshare0 type veth peer name fhshare1 && ip link set fhshare1 netns fhshare && "
      "ip addr add 10.254.77.1/30 dev fhshare0 && ip link set fhshare0 up && "
      "ip netns exec fhshare ip addr add 10.254.77.2/30 dev fhshare1 && "
      "ip netns exec fhshare ip link set fhshare1 up && ip netns exec fhshare ip link set lo up";
  bool ready = system(setup.c_str()) == 0;
  struct Cleanup {
    ~Cleanup() {
      (void)system("ip link del fhshare0 >/dev/null 2>&1; ip netns del fhshare >/dev/null 2>&1");
    }
  } cleanup;
  ASSERT_TRUE(ready);
  DriveCopy drive;
  int port = unusedPort();
  Program p(drive.program(), {"-nobrowser", "-nolaunch", "-port", std::to_string(port), "-share"});
  ASSERT_EQ(p.port(), port);
  ASSERT_TRUE(p.waitFor("Sharing with other devices on this network:\n"));
  // The port it shares on: the first free one above its own (another test
  // may hold the next one).
  ASSERT_TRUE(p.waitFor("http://10.254.77.1:")) << p.out();
  std::smatch m;
  const std::string out = p.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("http://10\\.254\\.77\\.1:(\\d+)/"))) << out;
  std::string base = "http://10.254.77.1:" + m[1].str();
  std::string phone = "ip netns exec fhshare curl -s -m 5 ";
  EXPECT_EQ(run(phone + "-X POST -d '{\"on\":false}' -w ' %{http_code}' " + base + "/api/share"),
            "only the device running the library can change this\n 403");
  EXPECT_EQ(run(phone + "-X POST -d '{\"mode\":\"off\"}' -w ' %{http_code}' " + base + "/api/settings"),
            "only the device running the library can change this\n 403");
  auto seen = boost::json::parse(run(phone + base + "/api/share")).as_object();
  EXPECT_EQ(seen.at("local"), false);
  EXPECT_EQ(seen.at("on"), true);
  auto settings = boost::json::parse(run(phone + base + "/api/settings")).as_object();
  EXPECT_EQ(settings.at("local"), false);
  EXPECT_EQ(settings.at("share").at("local"), false);
}

}  // namespace
}  // namespace fh::test
