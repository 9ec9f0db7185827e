// Test helper: a stand-in companion that starts one session whose shell
// starts an escaping process tree, prints the shell's pid and then waits to
// be killed. Arguments: the three markers of escaping_tree_commands.

#include <unistd.h>

#include <cstdio>

#include "pty/pty_process.hpp"
#include "pty/tree_commands.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto pty = tovik::pty::PtyProcess::spawn("/bin/sh", "/tmp", 24, 80);
  if (!pty) {
    std::fprintf(stderr, "%s\n", pty.error().full().c_str());
    return 1;
  }
  if (!pty->writer.write(tovik::test_support::escaping_tree_commands(argv[1], argv[2], argv[3]))) return 1;
  std::printf("%u\n", pty->pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
