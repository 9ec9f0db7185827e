#include <cstdio>

#include "proto/envelope.hpp"

// The program grows one service at a time; until the listener exists this
// entry point says what is built and what is still to come.
int main() {
  std::printf("TOVIK Shell Companion 0.1.8 (protocol version %u)\n", tovik::proto::kProtocolVersion);
  std::printf("built: protocol layer, request router\n");
  std::printf("still missing: store, shell sessions, TLS listener, pairing, tray\n");
  return 0;
}
