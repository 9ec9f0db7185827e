#pragma once
// Child processes that are not terminal sessions (short probes), the
// process environment and the user's account facts.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tovik::platform {

// A normal exit gives its status, death by signal N gives 128 + N.
std::uint32_t exit_code_from_wait_status(int status);

// Raises this process's limit of open descriptors to the most it may have
// (every session and connection holds some); the new limit, or an error.
common::Res<std::uint64_t> raise_descriptor_limit();

// The value of an environment variable of this process; nothing when unset.
std::optional<std::string> env_value(const char* name);

// This process's environment with `overrides` ("NAME=value") replacing or
// adding entries, in the "NAME=value" form execve expects.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

// The absolute path of this process's executable; nothing when unknown.
std::optional<std::filesystem::path> own_executable();

// The login shell of the user this process runs as (password entry);
// nothing when the entry or its shell field is missing.
std::optional<std::string> user_login_shell();

struct CapturedRun {
  std::string output;  // standard output
  std::uint32_t exit_code = 0;
};

// Runs `program` with `args`, standard input and error on /dev/null and
// standard output captured. The whole output must arrive (end of stream)
// within `limit`, and the process must end within `limit` after that;
// otherwise it is killed with its process group and the run fails. An empty
// output also fails. Stray processes left in the probe's process group are
// killed when it ends.
common::Res<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit);

}  // namespace tovik::platform
