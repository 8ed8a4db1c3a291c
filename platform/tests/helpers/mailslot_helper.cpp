// Helper process for the mailslot tests.
//
//   mailslot_helper serve <name> <status file>
//       Creates the mailslot server, writes "created" or "error=<code>" to the status file
//       (renamed into place, so a reader never sees half of it), then stays until it is killed
//       (at most kLongestHold) without reading anything.
//   mailslot_helper send <name> <text>
//       Sends the text and its terminating zero byte as one message; exit code 0, or 2 with
//       "error=<code>" on stdout.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "qz/plat/mailslot.h"

namespace {

constexpr auto kLongestHold = std::chrono::seconds(120);

bool writeStatus(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  FILE* f = std::fopen(temporary.c_str(), "we");
  if (!f) return false;
  const bool written = std::fputs(text.c_str(), f) >= 0;
  if (std::fclose(f) != 0 || !written) return false;
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int serve(const char* name, const std::string& statusPath) {
  auto server = qz::plat::MailslotServer::create(name);
  if (!server) {
    writeStatus(statusPath, "error=" + std::to_string(server.error()) + "\n");
    return 2;
  }
  if (!writeStatus(statusPath, "created\n")) return 3;
  std::this_thread::sleep_for(kLongestHold);
  return 0;
}

int send(const char* name, const char* text) {
  auto sent = qz::plat::sendToMailslot(name, std::string_view(text, std::strlen(text) + 1));
  if (sent) return 0;
  std::printf("error=%u\n", static_cast<unsigned>(sent.error()));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return serve(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "send") == 0) return send(argv[2], argv[3]);
  std::fprintf(stderr, "usage: mailslot_helper serve <name> <status file> | send <name> <text>\n");
  return 64;
}
