// The fake sync service as a process of its own, for tests that run whole programs:
//   fake_sync_service --port-file F
// listens on 127.0.0.1 at a free port, writes the port number to F (complete when the file
// appears), and serves until SIGINT or SIGTERM. See support/fake_sync.h for its control paths.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_sync.h"

int main(int argc, char** argv) {
  std::string port_file;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port-file") port_file = argv[i + 1];
  if (port_file.empty()) {
    std::fprintf(stderr, "usage: fake_sync_service --port-file FILE\n");
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread starts

  support::FakeSync fake;
  const std::string tmp = port_file + ".tmp";
  std::ofstream(tmp) << fake.port() << "\n";
  std::filesystem::rename(tmp, port_file);

  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
