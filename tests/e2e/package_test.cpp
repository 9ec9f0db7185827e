// The .deb that `./dev package` made, as a user gets it: unpacked into a
// temporary root, its programs run from there in a temporary HOME, its data
// files read by the tools that use them. Skipped while there is no package
// newer than this build's companion.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/companion.hpp"
#include "support/processes.hpp"
#include "support/temp_folder.hpp"

namespace tovik::test_support {
namespace {

namespace fs = std::filesystem;

const fs::path kPackageFolder = TOVIK_PACKAGE_DIR;
const std::vector<std::string> kPlainEnv{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};

// The newest tovik-companion .deb in the package folder.
std::optional<fs::path> newest_package() {
  std::optional<fs::path> newest;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kPackageFolder, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("tovik-companion_") || entry.path().extension() != ".deb") continue;
    if (!newest || fs::last_write_time(entry.path()) > fs::last_write_time(*newest)) newest = entry.path();
  }
  return newest;
}

std::string field(const fs::path& deb, const std::string& name) {
  auto ran = run_program("/usr/bin/dpkg-deb", {"-f", deb.string(), name}, kPlainEnv);
  std::string value = ran.out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    auto deb = newest_package();
    if (!deb) GTEST_SKIP() << "no .deb in " << kPackageFolder << " (./dev package makes it)";
    if (fs::last_write_time(*deb) < fs::last_write_time(Companion::binary()))
      GTEST_SKIP() << *deb << " is older than this build (./dev package makes it again)";
    deb_ = *deb;
    auto unpacked = run_program("/usr/bin/dpkg-deb", {"-x", deb_.string(), root_.str()}, kPlainEnv);
    ASSERT_EQ(unpacked.code, std::optional<int>(0)) << unpacked.err;
    usr_ = fs::canonical(root_.path()) / "usr";
  }

  fs::path deb_;
  TempFolder root_;
  fs::path usr_;
};

TEST_F(Package, PutsEachFileInItsPlaceAndNamesItsLibraries) {
  struct Installed {
    const char* path;
    bool executable;
  };
  const std::vector<Installed> files{
      {"bin/tovik-companion", true},
      {"bin/tovik", true},
      {"libexec/tovik-companion/tovik-pty-guard", true},
      {"share/applications/tovik-companion.desktop", false},
      {"share/icons/hicolor/scalable/apps/tovik-companion.svg", false},
      {"lib/systemd/user/tovik-companion.service", false},
      {"share/man/man1/tovik-companion.1", false},
      {"share/man/man1/tovik.1", false},
      {"share/bash-completion/completions/tovik-companion", false},
      {"share/bash-completion/completions/tovik", false},
      {"share/doc/tovik-companion/README.md", false},
      {"share/doc/tovik-companion/install.md", false},
      {"share/doc/tovik-companion/copyright", false},
  };
  for (const auto& file : files) {
    const fs::path path = usr_ / file.path;
    ASSERT_TRUE(fs::is_regular_file(path)) << file.path;
    EXPECT_EQ((mode_of(path) & 0111) != 0, file.executable) << file.path;
  }
  // The unit starts the program where the package put it.
  EXPECT_NE(read_file(usr_ / "lib/systemd/user/tovik-companion.service").find("\nExecStart=/usr/bin/tovik-companion\n"),
            std::string::npos);

  // dpkg-shlibdeps found the libraries the binaries link.
  const std::string depends = field(deb_, "Depends");
  for (const char* library : {"libc6", "libssl3", "libsqlite3-0", "libgtk-3-0", "libayatana-appindicator3-1"})
    EXPECT_NE(depends.find(library), std::string::npos) << library << " not in: " << depends;
  EXPECT_EQ(field(deb_, "Section"), "net");
  EXPECT_FALSE(field(deb_, "Maintainer").empty());
  EXPECT_EQ(run_program(usr_ / "bin/tovik", {"--version"}, kPlainEnv).out, "tovik " + field(deb_, "Version") + "\n");
}

TEST_F(Package, CompanionAndClientRunFromTheUnpackedTree) {
  TempFolder runtime;
  ::chmod(runtime.path().c_str(), 0700);
  CompanionOptions options;
  options.binary = usr_ / "bin/tovik-companion";
  options.env = {"XDG_RUNTIME_DIR=" + runtime.str()};
  auto companion = Companion::start(options);
  ASSERT_TRUE(companion);
  ASSERT_TRUE(companion->out().expect("listening for companions")) << companion->err().all();

  TempFolder desktop;
  const auto env = environment_with_home(desktop.path());
  const fs::path tovik = usr_ / "bin/tovik";
  ASSERT_EQ(pair_client_by_code(*companion, tovik, companion->port(), env), "");
  auto created = run_program(tovik, {"new", "--shell", "bash", "--label", "pkg"}, env);
  ASSERT_EQ(created.code, std::optional<int>(0)) << created.err << companion->out().all();

  // The shell's parent is the supervisor the companion found in the package's libexec.
  auto term = TerminalProcess::start(tovik, {"attach", "pkg"}, env, 24, 200);
  ASSERT_TRUE(term);
  term->type("echo guard=$(readlink /proc/$PPID/exe) sum=$((6*7))\r");
  const std::string guard = (usr_ / "libexec/tovik-companion/tovik-pty-guard").string();
  ASSERT_TRUE(term->screen().expect("guard=" + guard + " sum=42")) << term->screen().all();
  term->type("exit 7\r");
  EXPECT_EQ(term->wait_exit(), std::optional<int>(7)) << term->screen().all();
}

// Each data file read by the tool that uses it, warnings taken as errors.
TEST_F(Package, DataFilesPassTheirTools) {
  TempFolder work;
  // systemd-analyze checks that ExecStart exists, so the copy it reads names the unpacked program.
  std::string unit = read_file(usr_ / "lib/systemd/user/tovik-companion.service");
  unit = std::regex_replace(unit, std::regex("\nExecStart=/usr/"), "\nExecStart=" + usr_.string() + "/");
  const std::string unit_copy = work.file("tovik-companion.service", unit, 0644);
  const std::string man1 = (usr_ / "share/man/man1").string();
  const std::string completions = (usr_ / "share/bash-completion/completions").string();
  // Completes `words`, the cursor on the last one.
  const auto complete = [&](const std::string& program, const std::string& function, const std::string& words) {
    return "source " + completions + "/" + program + " && COMP_WORDS=(" + words +
           ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && " + function + " && echo \"${COMPREPLY[*]}\"";
  };

  struct Check {
    const char* what;
    const char* tool;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;  // the whole standard output it must print
  };
  const std::vector<Check> checks{
      {"desktop entry", "desktop-file-validate", {(usr_ / "share/applications/tovik-companion.desktop").string()}, {}, ""},
      {"user unit", "systemd-analyze", {"verify", unit_copy}, {"MANPATH=" + (usr_ / "share/man").string()}, ""},
      {"tovik-companion(1) with man", "man", {"--warnings", "-l", man1 + "/tovik-companion.1"}, {"MANWIDTH=80"}, "*"},
      {"tovik(1) with man", "man", {"--warnings", "-l", man1 + "/tovik.1"}, {"MANWIDTH=80"}, "*"},
      {"tovik-companion(1) with groff", "groff", {"-man", "-ww", "-z", man1 + "/tovik-companion.1"}, {}, ""},
      {"tovik(1) with groff", "groff", {"-man", "-ww", "-z", man1 + "/tovik.1"}, {}, ""},
      {"tovik commands", "bash", {"-c", complete("tovik", "_tovik", "tovik at")}, {}, "attach\n"},
      {"tovik options", "bash", {"-c", complete("tovik", "_tovik", "tovik new --")}, {},
       "--shell --path --label --pc --json --help --version\n"},
      {"companion commands", "bash", {"-c", complete("tovik-companion", "_tovik_companion", "tovik-companion re")}, {},
       "revoke resume\n"},
      {"companion settings", "bash",
       {"-c", complete("tovik-companion", "_tovik_companion", "tovik-companion config set ''")}, {},
       "port listen max-sessions\n"},
  };
  std::vector<std::string> missing;
  for (const auto& check : checks) {
    const auto tool = find_tool(check.tool);
    if (!tool) {
      missing.emplace_back(check.tool);
      continue;
    }
    std::vector<std::string> env = kPlainEnv;
    env.push_back("HOME=" + work.str());
    env.insert(env.end(), check.env.begin(), check.env.end());
    const auto ran = run_program(*tool, check.args, env);
    EXPECT_EQ(ran.code, std::optional<int>(0)) << check.what << ": " << ran.err << ran.out;
    EXPECT_EQ(ran.err, "") << check.what;
    if (check.out != "*") {
      EXPECT_EQ(ran.out, check.out) << check.what;
    } else {
      EXPECT_FALSE(ran.out.empty()) << check.what;
    }
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed (scripts/install-deps --test): " << missing.front();
}

}  // namespace
}  // namespace tovik::test_support
