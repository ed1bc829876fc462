// Configuration files and command lines of the test servers.
#include "tests/updater_transfer/servers.h"

#include <unistd.h>

#include <filesystem>

namespace {

std::string Port(int port) { return std::to_string(port); }

}  // namespace

std::string NginxServer::AccessLogWith(const std::string& line) const {
  std::string log = AccessLog();
  for (int waited = 0; log.find(line) == std::string::npos && waited < 10000; waited += 20) {
    usleep(20000);
    log = AccessLog();
  }
  return log;
}

NginxServer::NginxServer(const TempFolder& folder, const std::string& root) {
  const std::string base = folder / "nginx";
  std::filesystem::create_directories(base + "/tmp");
  WriteText(base + "/users", "upd:{PLAIN}pw\n");
  accessLog_ = base + "/access.log";
  Launch(base + "/out.log", [&](int port, const std::string& log) {
    const std::string conf = base + "/nginx.conf";
    WriteText(conf, "daemon off;\nmaster_process off;\npid " + base + "/nginx.pid;\n" + "error_log " + base +
                        "/error.log;\nevents { worker_connections 64; }\n" + "http {\n  access_log " + base +
                        "/access.log;\n  client_body_temp_path " + base + "/tmp;\n  proxy_temp_path " + base +
                        "/tmp;\n  fastcgi_temp_path " + base + "/tmp;\n  uwsgi_temp_path " + base +
                        "/tmp;\n  scgi_temp_path " + base +
                        "/tmp;\n  keepalive_timeout 60;\n  server {\n    listen 127.0.0.1:" + Port(port) +
                        ";\n    root " + root + ";\n    location /secret/ { auth_basic \"upd\"; auth_basic_user_file " +
                        base + "/users; }\n    location = /busy.bin { return 503; }\n" +
                        "    location = /moved.bin { return 302 /a.bin; }\n" +
                        "    location = /broken.bin { return 500; }\n" + "    location /fail/ { return 500; }\n" +
                        "    location = /loop.bin { return 302 /loop.bin; }\n" +
                        "    location = /long.bin { return 302 /" + std::string(1000, 'x') + "; }\n" +
                        "    location = /hop6.bin { return 302 /hop5.bin; }\n" +
                        "    location = /hop5.bin { return 302 /hop4.bin; }\n" +
                        "    location = /hop4.bin { return 302 /hop3.bin; }\n" +
                        "    location = /hop3.bin { return 302 /hop2.bin; }\n" +
                        "    location = /hop2.bin { return 302 /hop1.bin; }\n" +
                        "    location = /hop1.bin { return 302 /a.bin; }\n" +
                        "    location = /away.bin { return 302 http://127.0.0.2:" + Port(port) + "/a.bin; }\n" +
                        "    location = /tls.bin { return 301 https://127.0.0.1:" + Port(port) + "/a.bin; }\n" +
                        "    location /old/ { rewrite ^/old/(.*)$ /$1 redirect; }\n  }\n}\n");
    return std::make_unique<PeerProcess>(std::vector<std::string>{"nginx", "-c", conf, "-p", base}, log);
  });
}

bool CanRunVsftpd() { return geteuid() == 0; }

VsftpdServer::VsftpdServer(const TempFolder& folder, const std::string& root) {
  const std::string base = folder / "vsftpd";
  std::filesystem::create_directories(base + "/empty");
  Launch(base + "/out.log", [&](int port, const std::string& log) {
    const std::string conf = base + "/vsftpd.conf";
    WriteText(conf, "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" + Port(port) +
                        "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\n"
                        "write_enable=NO\nanon_root=" +
                        root + "\nsecure_chroot_dir=" + base +
                        "/empty\nnopriv_user=nobody\npasv_enable=YES\nport_enable=YES\n"
                        "connect_from_port_20=NO\npasv_address=127.0.0.1\nseccomp_sandbox=NO\n"
                        "isolate_network=NO\nisolate=NO\nxferlog_enable=YES\n"
                        "log_ftp_protocol=YES\nvsftpd_log_file=" +
                        base + "/protocol.log\n");
    return std::make_unique<PeerProcess>(std::vector<std::string>{"vsftpd", conf}, log);
  });
}

MasqueradingFtpServer::MasqueradingFtpServer(const TempFolder& folder, const std::string& root) {
  const std::string log_path = folder / "pyftpdlib.log";
  Launch(log_path, [&](int port, const std::string& log) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-c",
                                 "import sys\n"
                                 "from pyftpdlib.authorizers import DummyAuthorizer\n"
                                 "from pyftpdlib.handlers import FTPHandler\n"
                                 "from pyftpdlib.servers import FTPServer\n"
                                 "a = DummyAuthorizer()\n"
                                 "a.add_anonymous(sys.argv[2])\n"
                                 "FTPHandler.authorizer = a\n"
                                 "FTPHandler.masquerade_address = '10.255.255.1'\n"
                                 "FTPServer(('127.0.0.1', int(sys.argv[1])), FTPHandler).serve_forever()\n",
                                 Port(port), root},
        log);
  });
}

ScriptServer::ScriptServer(const TempFolder& folder, const std::string& script, const std::string& mode,
                           const std::string& file)
    : record_(folder / (script + "." + mode + ".record")) {
  Launch(folder / (script + ".log"), [&](int port, const std::string& log) {
    return std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(TRANSFER_TEST_DIR) + "/" + script, Port(port), mode,
                                 file, record_},
        log);
  });
}

TinyproxyServer::TinyproxyServer(const TempFolder& folder, bool with_auth) {
  const std::string base = folder / (with_auth ? "tinyproxy-auth" : "tinyproxy");
  std::filesystem::create_directories(base);
  Launch(base + "/out.log", [&](int port, const std::string& log) {
    const std::string conf = base + "/tinyproxy.conf";
    WriteText(conf, "Port " + Port(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n" +
                        "Allow 127.0.0.1\nLogLevel Info\nPidFile \"" + base + "/tinyproxy.pid\"\nLogFile \"" + base +
                        "/tinyproxy.log\"\n" + (with_auth ? "BasicAuth px ppw\n" : ""));
    return std::make_unique<PeerProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, log);
  });
}

SquidServer::SquidServer(const TempFolder& folder) {
  const std::string base = folder / "squid";
  std::filesystem::create_directories(base);
  // squid drops root for its own user, which must still write its files.
  std::filesystem::permissions(base, std::filesystem::perms::all);
  Launch(base + "/out.log", [&](int port, const std::string& log) {
    const std::string conf = base + "/squid.conf";
    WriteText(conf, "http_port 127.0.0.1:" + Port(port) +
                        "\nacl local src 127.0.0.1\nhttp_access allow local\n"
                        "http_access deny all\ncache deny all\ncache_mem 8 MB\n"
                        "pid_filename " +
                        base + "/squid.pid\naccess_log none\ncache_log " + base + "/cache.log\ncoredump_dir " + base +
                        "\nshutdown_lifetime 0 seconds\nftp_passive on\n"
                        "ftp_epsv off\nnetdb_filename none\n");
    return std::make_unique<PeerProcess>(std::vector<std::string>{"squid", "-N", "-f", conf}, log);
  });
}
