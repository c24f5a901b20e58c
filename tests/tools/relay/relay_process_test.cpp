// The relay as a program of its own, and the relay over HTTPS.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "relay_fixture.h"

// Spawns the relay binary, learns its address from what it prints, and sends traffic between two
// nodes that reach each other through it; a further test runs an in-process relay with a
// certificate made on the spot. RelayProcess reads the child's stdout up to the listening line,
// then a thread keeps emptying the pipe. A process that exits before that line leaves the URL
// empty, which is how the command-line test recognises a refused start. Each test that stops the
// process checks its wait status.
extern char** environ;

using namespace relay_test;
using p2p::PathKind;

namespace {

// A kelu-relay process on a port the system chooses (with more options when given); stopped with
// SIGTERM.
class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> more = {}) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<const char*> argv = {KELU_RELAY_BINARY, "--bind", "127.0.0.1", "--port", "0", "--threads", "2"};
        // The pointers refer to strings in `more`, which must stay alive and unchanged until the
        // spawn below.
        for (const auto& m : more) argv.push_back(m.c_str());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, KELU_RELAY_BINARY, &fa, nullptr, const_cast<char* const*>(argv.data()), environ) != 0)
            throw std::runtime_error("cannot start kelu-relay");
        posix_spawn_file_actions_destroy(&fa);
        // The parent must give up its copy of the write end: while it is open, neither the loop
        // below nor the drain thread would see end of file when the child exits.
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
        char line[512];
        // Ends at the listening line or at end of file, so a child that exits without listening
        // does not hang the constructor.
        while (std::fgets(line, sizeof line, out_)) {
            std::string s(line);
            const std::string prefix = "kelu-relay listening on ";
            if (s.rfind(prefix, 0) == 0) {
                url_ = s.substr(prefix.size());
                while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
                break;
            }
        }
        // Whatever it logs afterwards is read and dropped, so a full pipe never stops it.
        drain_ = std::thread([f = out_] {
            char buf[4096];
            while (std::fread(buf, 1, sizeof buf, f) > 0) {
            }
        });
    }
    ~RelayProcess() {
        // After stop() there is no process left to kill. Otherwise the order matters: the child's
        // death ends the pipe, which lets the drain thread return, and only then may the FILE it
        // reads be closed.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (drain_.joinable()) drain_.join();
        if (out_) std::fclose(out_);
    }
    const std::string& url() const { return url_; }
    std::uint16_t udp_port() const { return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }

    // Sends SIGTERM and returns the exit status.
    int stop() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        // Keeps the destructor from signalling a process id that is already reaped and may be
        // reused. For the same reason, call stop() at most once.
        pid_ = -1;
        // This is the raw wait status, to be decoded with WIFEXITED and WEXITSTATUS.
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
    std::thread drain_;
    std::string url_;
};

// A per-test directory, removed afterwards.
struct TempDir {
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelu-relay-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        // With an error code, remove_all reports a failed removal without throwing from the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// A self-signed certificate for 127.0.0.1 (its own trust anchor) and its key, as PEM files.
void write_certificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
    gnutls_x509_privkey_t k = nullptr;
    gnutls_x509_crt_t c = nullptr;
    gnutls_x509_privkey_init(&k);
    gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&c);
    gnutls_x509_crt_set_version(c, 3);
    const unsigned char serial[] = {0x01, 0x02, 0x03, 0x04};
    gnutls_x509_crt_set_serial(c, serial, sizeof serial);
    const auto now = std::time(nullptr);
    // Starts an hour back, so a small clock difference does no harm; with the day ahead it is
    // valid for 25 hours.
    gnutls_x509_crt_set_activation_time(c, now - 3600);
    gnutls_x509_crt_set_expiration_time(c, now + 86400);
    const char* err = nullptr;
    gnutls_x509_crt_set_dn(c, "CN=kelu relay test", &err);
    // The nodes dial an IP address, so it has to be an address entry, given as four raw bytes
    // rather than text.
    const unsigned char ip[] = {127, 0, 0, 1};
    gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, ip, sizeof ip, GNUTLS_FSAN_SET);
    // Marked as a CA with no path length limit, because the same certificate serves as the trust
    // anchor.
    gnutls_x509_crt_set_basic_constraints(c, 1, -1);
    gnutls_x509_crt_set_key_usage(c, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN);
    gnutls_x509_crt_set_key(c, k);
    // Issuer and subject are the same certificate. Signing comes last because the signature covers
    // all the fields set above.
    if (gnutls_x509_crt_sign2(c, c, k, GNUTLS_DIG_SHA256, 0) < 0) throw std::runtime_error("cannot sign");
    gnutls_datum_t d{};
    gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &d);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next step.
    std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &d);
    std::ofstream(key, std::ios::binary).write(reinterpret_cast<const char*>(d.data), d.size);
    gnutls_free(d.data);
    gnutls_x509_crt_deinit(c);
    gnutls_x509_privkey_deinit(k);
}

}  // namespace

TEST_F(RelayNet, RelayProgramCarriesARelayOnlyPairAndStopsCleanly) {
    RelayProcess relay;
    ASSERT_FALSE(relay.url().empty());
    allowed_->insert(relay.udp_port());
    auto a = node({relay.url()}, true);
    auto b = node({relay.url()}, true);
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    auto out = connect(a, b);
    auto in = accept(b);
    auto echo = spawn(echo_bi_streams(in));
    auto r = run(round_trip(out, pattern(1'000'000)));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, pattern(1'000'000));
    EXPECT_EQ(out.path_kind(), PathKind::Relay);

    const int status = relay.stop();
    // A process killed by an unhandled SIGTERM would fail WIFEXITED, so this shows that the relay
    // handles the signal and exits with 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(eventually([&] { return !a.ep.own_addr().relay_url; }));
}

// The relay's URLs and limits come from its command line; a URL that is none, or a limit out of its
// range, stops it before it listens.
TEST_F(RelayNet, RelayProgramTakesItsUrlsAndLimitsFromTheCommandLine) {
    RelayProcess relay({"--url", "HTTP://Relay.Test:8080/x", "--url", "https://relay.test/", "--idle-timeout", "20",
                        "--max-handshakes-per-source", "2", "--max-queued-mib", "1"});
    // The first --url is the one announced, in normal form: scheme and host in lower case, port
    // 8080 kept, path "/x" reduced to "/".
    EXPECT_EQ(relay.url(), "http://relay.test:8080/");
    const int status = relay.stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    for (std::vector<std::string> bad : {std::vector<std::string>{"--url", "ftp://relay.test/"},
                                         std::vector<std::string>{"--idle-timeout", "5"},
                                         std::vector<std::string>{"--max-queued-mib", "0"}}) {
        RelayProcess refused(bad);
        EXPECT_TRUE(refused.url().empty()) << bad[0];
        // A child that has already exited stays unreaped until here, so the SIGTERM changes
        // nothing and waitpid still returns its own exit status.
        const int st = refused.stop();
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << bad[0] << " " << st;
    }
}

TEST_F(RelayNet, RelayOverHttpsIsTrustedThroughTheGivenCa) {
    // Declared first so that it is destroyed last, after the relay and the nodes that were given
    // paths inside it.
    TempDir dir;
    const auto cert = dir.path / "cert.pem", key = dir.path / "key.pem";
    write_certificate(cert, key);
    relay_server::Config cfg;
    cfg.cert_file = cert.string();
    cfg.key_file = key.string();
    auto relay = start_relay(cfg);
    ASSERT_EQ(relay->url().rfind("https://127.0.0.1:", 0), 0u) << relay->url();

    auto a = node({relay->url()}, true, {kAlpn}, cert.string());
    auto b = node({relay->url()}, true, {kAlpn}, cert.string());
    ASSERT_TRUE(homed(a));
    ASSERT_TRUE(homed(b));
    auto out = connect(a, b);
    auto in = accept(b);
    auto echo = spawn(echo_bi_streams(in));
    auto r = run(round_trip(out, pattern(300'000)));
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, pattern(300'000));

    // Without the CA the certificate is not trusted and the node never homes there.
    const auto refused = relay->stats().refused;
    auto stranger = node({relay->url()}, true);
    // Waiting for a refusal proves that the stranger has tried; without it, the missing relay URL
    // below could just mean that it had not connected yet.
    ASSERT_TRUE(eventually([&] { return relay->stats().refused > refused; }));
    EXPECT_FALSE(stranger.ep.own_addr().relay_url.has_value());
}
