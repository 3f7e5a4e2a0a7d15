// Firmware update figures, each beside a baseline measured in the same run:
//   - HTTPS download of one file by the download task on the event loop, beside curl's command
//     line fetching the same file from the same local server;
//   - the signature check of a large package, beside `openssl dgst -sha256 -verify` over the same
//     signed bytes.
// Usage: tirrow_ota_bench [MEBIBYTES]  (default 64). Run it inside testing/nsrun.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <signal.h>
#include <sys/stat.h>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "components/base/logger.h"
#include "components/event_cpp/loop.h"
#include "ota/https_task.h"
#include "ota/sign_verify.h"
#include "testing/support/source_path.h"

// Works in a fresh temporary directory: scripts make the certificates, a child process serves a
// generated file over HTTPS, and two downloads of it are timed. With the server stopped, a body of
// about the same size is signed, packaged and checked in two ways. Helper commands go through run,
// which waits for each to end, while the server runs alongside until it is killed. Each figure is
// the shortest of three rounds.
extern char** environ;

namespace {

std::string checkout() {
  std::string here = source_path(__FILE__);  // <checkout>/gateway/bench/ota_bench.cpp
  // Each pass drops one path component: the file name, then bench, then gateway.
  for (int i = 0; i < 3; ++i) here = here.substr(0, here.rfind('/'));
  return here;
}

// Runs argv, its standard output into `out` (when given); returns the exit status.
int run(const std::vector<std::string>& argv, const std::string& out = "") {
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn; the list must end with a
  // null pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!out.empty()) posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  // The p variant searches PATH, so bare names such as curl and openssl work. Failure comes back
  // as the return value, not through errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, as does one that could not start;
  // neither can pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The shortest round is the one least disturbed by other load. The starting value of 1e9 seconds
// is also what a failed download round returns, so such a round loses to any that worked.
double best(int rounds, const std::function<double()>& once) {
  double b = 1e9;
  for (int i = 0; i < rounds; ++i) b = std::min(b, once());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  logger_instance()->level = 3;
  const int mib = argc > 1 ? std::atoi(argv[1]) : 64;
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char tmpl[] = "/tmp/ota-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string py = "/usr/bin/python3";
  const std::string pki = checkout() + "/testing/ota_pki.py";
  if (run({py, pki, "server", dir + "/srv"}) != 0 || run({py, pki, "make", dir + "/pki"}) != 0) {
    std::fprintf(stderr, "could not make the certificates\n");
    return 1;
  }
  mkdir((dir + "/www").c_str(), 0755);
  std::vector<char> block(1 << 20);
  // As 131 is odd, the low byte runs through all 256 values before repeating: 7, 138, 13 and so
  // on.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
  {
    std::ofstream f(dir + "/www/fw.bin", std::ios::binary);
    for (int i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }

  // The local HTTPS server, in a child process; it prints its port first.
  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  const std::string serverScript = checkout() + "/testing/https_file_server.py";
  std::vector<std::string> sargv = {py, serverScript, dir + "/www", dir + "/srv/server.pem", dir + "/srv/server.key"};
  std::vector<char*> sargs;
  for (auto& a : sargv) sargs.push_back(const_cast<char*>(a.c_str()));
  sargs.push_back(nullptr);
  pid_t server;
  if (posix_spawn(&server, py.c_str(), &fa, nullptr, sargs.data(), environ) != 0) return 1;
  // The parent's copy of the write end must go, or the read below would wait forever if the server
  // died without printing; now it sees end of file and main returns 1.
  close(pipefd[1]);
  char portText[16] = {0};
  ssize_t n = read(pipefd[0], portText, sizeof(portText) - 1);
  close(pipefd[0]);
  if (n <= 0) return 1;
  // The last byte read is the newline and is dropped: "40123\n" gives n = 6 and a port of five
  // digits.
  const std::string url = "https://localhost:" + std::string(portText, static_cast<size_t>(n - 1)) + "/fw.bin";
  const std::string ca = dir + "/srv/ca.pem";

  const double task = best(3, [&] {
    std::shared_ptr<velk::event_cpp::Loop> loop(velk::event_cpp::Loop::New(velk::event_cpp::kLibeventLoop));
    auto t = std::make_shared<velk::HttpsTask>(loop, 0);
    t->setCaBundle(ca);
    int code = -1;
    // Leaving the loop from the finish callback is what lets run return below, with the result
    // already in code.
    t->setFinishCallback([&](int c) {
      code = c;
      loop->exit({0, 0});
    });
    // Creating the loop and the task stays outside the measured time.
    auto t0 = std::chrono::steady_clock::now();
    t->perform(url, dir + "/", "task.bin");
    loop->run(true);
    double s = seconds(t0);
    if (code != 0) {
      std::fprintf(stderr, "download task ended with %d\n", code);
      return 1e9;
    }
    return s;
  });
  const double curl = best(3, [&] {
    auto t0 = std::chrono::steady_clock::now();
    // This time includes starting the curl process, which the in-process task does not pay for.
    if (run({"curl", "-s", "--cacert", ca, "-o", dir + "/curl.bin", url}) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1e9;
    }
    return seconds(t0);
  });
  // One MiB is 1.048576 MB, so 64 MiB counts as about 67.1 MB.
  const double mb = mib * 1.048576;
  // The ratio divides times, curl's by the task's, so above 1 the task is faster: 0.5 s against
  // 1.0 s prints 2.00.
  std::printf("https download, %d MiB: download task %.1f MB/s, curl command line %.1f MB/s, ratio %.2f\n", mib,
              mb / task, mb / curl, curl / task);
  kill(server, SIGTERM);
  // Waiting reaps the child, and makes sure the server is gone before the signature timings start.
  waitpid(server, nullptr, 0);

  // A package of the same size: the body, signed; the baseline checks the same bytes.
  {
    std::ofstream body(dir + "/body.bin", std::ios::binary);
    const char header[17] = {'G', 'W', 'F', 'W', 0, 17, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    body.write(header, sizeof(header));
    for (int i = 0; i < mib; ++i) body.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  // This detached signature serves the openssl baseline; the package for verify_signature is built
  // separately from the same body.
  run({"openssl", "dgst", "-sha256", "-sign", dir + "/pki/dev.key", "-out", dir + "/sig.der", dir + "/body.bin"});
  // The baseline's -verify option takes a public key, not a certificate, so the key is extracted
  // first.
  run({"openssl", "x509", "-pubkey", "-noout", "-in", dir + "/pki/dev.pem"}, dir + "/dev_pub.pem");
  run({py, pki, "sign", dir + "/body.bin", dir + "/pki/open.pem", dir + "/pki/dev.pem", dir + "/pki/dev.key",
       dir + "/package.bin"});
  velk::SignCheckConfig config;
  config.rootCertPath = dir + "/pki/root.pem";
  const double check = best(3, [&] {
    auto t0 = std::chrono::steady_clock::now();
    if (!velk::verify_signature(dir + "/package.bin", config)) std::fprintf(stderr, "signature check failed\n");
    return seconds(t0);
  });
  const double openssl = best(3, [&] {
    auto t0 = std::chrono::steady_clock::now();
    // Discarding standard output keeps openssl's verdict lines out of the printed figures.
    if (run({"openssl", "dgst", "-sha256", "-verify", dir + "/dev_pub.pem", "-signature", dir + "/sig.der",
             dir + "/body.bin"},
            "/dev/null") != 0) {
      std::fprintf(stderr, "openssl verify failed\n");
    }
    return seconds(t0);
  });
  // Here the ratio is the check's time over openssl's, so above 1 means slower, the reverse of the
  // download line.
  std::printf("signature check, %d MiB package: verify_signature %.3f s, openssl dgst -verify %.3f s, ratio %.2f\n",
              mib, check, openssl, check / openssl);
  run({"rm", "-rf", dir});
  return 0;
}
