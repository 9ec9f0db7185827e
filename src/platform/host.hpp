#pragma once
// Facts about this computer that phones are shown. None of these fail: each
// has a fallback text.

#include <string>

namespace tovik::platform {

// "linux" here.
std::string os_name();
// The kernel release, e.g. "6.1.0-18-amd64"; "unknown" if unavailable.
std::string os_version();
// The machine field of uname, e.g. "x86_64".
std::string os_arch();
// The host name; "this PC" when empty.
std::string computer_name();
// "{host}\{user}", the user from the password entry (else $USER); "?" for an unknown part.
std::string account_context();
// The local address the routing table would use towards other networks
// (no packet is sent); "127.0.0.1" on any failure.
std::string primary_ipv4();

}  // namespace tovik::platform
