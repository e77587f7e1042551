#include "support/web_server.h"

#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"

namespace fh::test {

WebServer::WebServer(const std::string& root) {
  const std::string d = dir_.path();
  for (int attempt = 0; attempt < 5 && port_ == 0; attempt++) {
    int port = unusedPort();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
         << "  log_format plain '$request $status $body_bytes_sent $http_range';\n"
         << "  access_log " << d << "/access.log plain;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n  types { image/jpeg jpg; }\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n"
         << "    location /norange/ { alias " << root << "/; max_ranges 0; }\n"
         << "    location /slow/ { alias " << root << "/; limit_rate 2m; }\n"
         << "    location = /__status__ { stub_status; }\n"
         << "    location = /__ready__ { return 200 \"" << d << "\"; }\n  }\n}\n";
    dir_.write("nginx.conf", conf.str());
    nginx_ = std::make_unique<Program>("nginx", std::vector<std::string>{"-c", d + "/nginx.conf", "-p", d});
    for (int i = 0; i < 100; i++) {
      // The answer names our folder: another program that took the port
      // meanwhile does not pass for our server.
      auto r = get(port, "/__ready__");
      if (r.status == 200 && r.body == d) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  }
  clearLog();
}

WebServer::~WebServer() = default;

std::string WebServer::url(const std::string& rel) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + rel;
}

// nginx logs a request after its last byte is sent, so a client may be
// done before its line is written. Once the only open connection is our
// own status request, every earlier request is in the log.
void WebServer::settle() const {
  for (int i = 0; i < 500; i++) {
    auto r = get(port_, "/__status__");
    auto at = r.body.find("Active connections:");
    if (r.status == 200 && at != std::string::npos && std::atoi(r.body.c_str() + at + 19) <= 1) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string WebServer::log() const {
  settle();
  std::ifstream in(dir_.path() + "/access.log");
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int WebServer::requests(const std::string& text) const {
  std::istringstream in(log());
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos && line.find("/__ready__") == std::string::npos &&
        line.find("/__status__") == std::string::npos)
      n++;
  return n;
}

void WebServer::clearLog() {
  if (ok()) settle();
  std::ofstream(dir_.path() + "/access.log", std::ios::trunc);
}

}  // namespace fh::test
