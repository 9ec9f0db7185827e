#include "shells/detect.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "support/proc_view.hpp"
#include "support/temp_folder.hpp"
#include "platform/file_info.hpp"
#include "platform/process.hpp"

namespace tovik::shells {
namespace {

using namespace std::chrono_literals;
using proto::ShellKind;
using test_support::TempFolder;

// A stand-in pwsh that answers only when called with the probe's exact arguments.
std::string pwsh_script(const std::string& answer) {
  return "#!/bin/sh\n"
         "[ \"$#\" = 4 ] && [ \"$1\" = -NoProfile ] && [ \"$2\" = -NonInteractive ] && [ \"$3\" = -Command ] &&\n"
         "[ \"$4\" = '$PSVersionTable.PSVersion.ToString()' ] || { echo wrong arguments; exit 9; }\n" +
         answer + "\n";
}

DetectConfig empty_config(const TempFolder& tmp) {
  DetectConfig config;
  config.powershell_root = tmp.str() + "/no-powershell";
  config.shells_file = tmp.str() + "/no-shells";
  return config;
}

struct VersionFolders {
  const char* name;
  std::vector<std::string> with_pwsh;
  std::vector<std::string> without_pwsh;
  std::string expected;
};

class Pwsh7Folders : public ::testing::TestWithParam<VersionFolders> {};

TEST_P(Pwsh7Folders, GreatestVersionKeyWins) {
  TempFolder tmp;
  DetectConfig config = empty_config(tmp);
  config.powershell_root = tmp.folder("powershell");
  for (const auto& f : GetParam().with_pwsh) tmp.file("powershell/" + f + "/pwsh", pwsh_script("echo 7"));
  for (const auto& f : GetParam().without_pwsh) tmp.folder("powershell/" + f);
  EXPECT_EQ(pwsh7_candidates(config), std::vector<std::string>{config.powershell_root + "/" + GetParam().expected + "/pwsh"});
}

INSTANTIATE_TEST_SUITE_P(
    Keys, Pwsh7Folders,
    ::testing::Values(VersionFolders{"GreaterKey", {"7.5", "7-preview"}, {}, "7.5"},
                      VersionFolders{"WholeNameBeatsSuffix", {"7-preview", "7"}, {}, "7"},
                      VersionFolders{"NumbersNotText", {"9.9", "10", "abc"}, {}, "10"},
                      VersionFolders{"PrefixIsSmaller", {"7.4", "7.4.1-preview"}, {}, "7.4.1-preview"},
                      VersionFolders{"FolderWithoutPwshIgnored", {"7"}, {"8"}, "7"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Pwsh7Candidates, LinkedVersionFolderAndNonExecutableAreIgnored) {
  TempFolder tmp;
  DetectConfig config = empty_config(tmp);
  config.powershell_root = tmp.folder("powershell");
  tmp.file("powershell/7/pwsh", pwsh_script("echo 7"));
  tmp.file("elsewhere/9/pwsh", pwsh_script("echo 9"));
  std::filesystem::create_directory_symlink(tmp.str() + "/elsewhere/9", config.powershell_root + "/9");
  tmp.file("powershell/8/pwsh", "#!/bin/sh\n", 0644);
  EXPECT_EQ(pwsh7_candidates(config), std::vector<std::string>{config.powershell_root + "/7/pwsh"});
}

TEST(Pwsh7Candidates, PathEntriesAreTrimmedUnquotedAndNotRepeated) {
  TempFolder tmp;
  DetectConfig config = empty_config(tmp);
  config.powershell_root = tmp.folder("powershell");
  const auto opt = tmp.file("powershell/7/pwsh", pwsh_script("echo 7"));
  const auto bin = tmp.file("bin/pwsh", pwsh_script("echo 7"));
  tmp.file("plain/pwsh", "#!/bin/sh\n", 0644);
  config.path = " \"" + tmp.str() + "/powershell/7\" : :\"\":" + tmp.str() + "/plain:" + tmp.str() + "/bin/:" +
                tmp.str() + "/bin:" + tmp.str() + "/missing";
  EXPECT_EQ(pwsh7_candidates(config), (std::vector<std::string>{opt, bin}));

  // A PATH that is not valid UTF-8 is not used at all.
  config.path = tmp.str() + "/bin:\xff";
  EXPECT_EQ(pwsh7_candidates(config), std::vector<std::string>{opt});
}

struct ProbeCase {
  const char* name;
  const char* answer;
  bool available;
  const char* version;
};

class ProbeFirstAnswer : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeFirstAnswer, NeedsExitZeroAndADigitFirst) {
  TempFolder tmp;
  const auto exe = tmp.file("pwsh", pwsh_script(GetParam().answer));
  auto info = probe_first({exe}, "pwsh7", "PowerShell 7", ShellKind::Pwsh7);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->available, GetParam().available);
  EXPECT_EQ(info->version, GetParam().version);
  EXPECT_EQ(info->exe_path, exe);
  EXPECT_EQ(info->id, "pwsh7");
  EXPECT_EQ(info->name, "PowerShell 7");
  EXPECT_EQ(info->kind, ShellKind::Pwsh7);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ProbeFirstAnswer,
    ::testing::Values(ProbeCase{"Plain", "echo 7.4.6", true, "7.4.6"},
                      ProbeCase{"FirstNonEmptyLineTrimmed", "printf '\\n  \\r\\n 7.5.0 \\r\\nnext\\n'", true, "7.5.0"},
                      ProbeCase{"NonZeroExit", "echo 7.4.6; exit 1", false, ""},
                      ProbeCase{"LetterFirst", "echo v7.4.6", false, ""},
                      ProbeCase{"NoOutput", "exit 0", false, ""},
                      ProbeCase{"KilledBySignal", "echo 7.4.6; kill -KILL $$", false, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ProbeFirst, TakesTheFirstWorkingCandidateElseReportsTheFirstUnavailable) {
  TempFolder tmp;
  const auto broken = tmp.file("a/pwsh", pwsh_script("exit 1"));
  const auto missing = tmp.str() + "/gone/pwsh";
  const auto good = tmp.file("b/pwsh", pwsh_script("echo 7.2.0"));
  const auto later = tmp.file("c/pwsh", pwsh_script("echo 7.3.0"));

  auto found = probe_first({broken, missing, good, later}, "pwsh7", "PowerShell 7", ShellKind::Pwsh7);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exe_path, good);
  EXPECT_EQ(found->version, "7.2.0");

  auto none = probe_first({missing, broken}, "pwsh7", "PowerShell 7", ShellKind::Pwsh7);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->exe_path, missing);
  EXPECT_FALSE(none->available);
  EXPECT_EQ(none->version, "");

  EXPECT_FALSE(probe_first({}, "pwsh7", "PowerShell 7", ShellKind::Pwsh7));
}

TEST(ProbeFirst, HangingProbeIsKilledWithItsChildrenAfterTwoSeconds) {
  TempFolder tmp;
  const auto mark = test_support::marker(7);
  const auto exe = tmp.file("pwsh", "#!/bin/sh\nsleep " + mark + "\necho 7.4.6\n");
  const auto start = std::chrono::steady_clock::now();
  auto info = probe_first({exe}, "pwsh7", "PowerShell 7", ShellKind::Pwsh7);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->available);
  EXPECT_EQ(info->version, "");
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(test_support::eventually([&] { return test_support::pids_running({"sleep", mark}).empty(); }));
}

struct PosixCase {
  const char* name;
  std::string login;  // relative to the temporary folder; empty: none
  std::vector<std::string> expected_ids;
};

class PosixShellList : public ::testing::TestWithParam<PosixCase> {};

TEST_P(PosixShellList, LoginShellFirstThenFileOrderWithoutRepeatsOrNonShells) {
  TempFolder tmp;
  const auto fake = tmp.file("real/fakesh", "#!/bin/sh\necho 'GNU fakesh, version 5.2.15(1)-release (x86_64)'\n");
  const auto other = tmp.file("real/othersh", "#!/bin/sh\nexit 2\n");
  const auto zed = tmp.file("real/zedsh", "#!/bin/sh\necho 'zedsh 5.9 (x86_64-debian-linux-gnu)'\n");
  tmp.file("other/fakesh", "#!/bin/sh\necho same name elsewhere\n");
  tmp.file("bin/nologin", "#!/bin/sh\n");
  tmp.file("bin/false", "#!/bin/sh\n");
  tmp.file("bin/plain", "#!/bin/sh\n", 0644);
  tmp.folder("bin");
  std::filesystem::create_symlink(fake, tmp.str() + "/bin/sh");
  std::filesystem::create_symlink(fake, tmp.str() + "/bin/rbash");
  const std::string t = tmp.str();
  DetectConfig config = empty_config(tmp);
  config.shells_file = tmp.file("shells",
                                "# login shells\n\n" + t + "/bin/rbash\n" + t + "/bin/sh\n  " + fake + "  \n" + zed +
                                    "\n" + t + "/other/fakesh\n" + t + "/bin/nologin\n" + t + "/bin/false\n" + t +
                                    "/bin/plain\n" + t + "/missing\nreal/othersh\n" + other + "\n",
                                0644);
  if (!GetParam().login.empty()) config.login_shell = t + "/" + GetParam().login;

  const auto shells = posix_shells(config);
  std::vector<std::string> ids;
  for (const auto& s : shells) {
    ids.push_back(s.id);
    EXPECT_EQ(s.name, s.id);
    EXPECT_EQ(s.kind, ShellKind::Posix);
    EXPECT_TRUE(s.available);
    EXPECT_EQ(s.exe_path, platform::real_path(t + "/real/" + s.id).value_or("?"));
    const std::string version = s.id == "fakesh" ? "5.2.15" : s.id == "zedsh" ? "5.9" : "";
    EXPECT_EQ(s.version, version) << s.id;
  }
  EXPECT_EQ(ids, GetParam().expected_ids);
}

INSTANTIATE_TEST_SUITE_P(
    Logins, PosixShellList,
    ::testing::Values(PosixCase{"ListedLast", "real/othersh", {"othersh", "fakesh", "zedsh"}},
                      PosixCase{"ThroughALink", "bin/sh", {"fakesh", "zedsh", "othersh"}},
                      PosixCase{"NotAShell", "bin/nologin", {"fakesh", "zedsh", "othersh"}},
                      PosixCase{"None", "", {"fakesh", "zedsh", "othersh"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PosixShells, ThisMachineListsTheLoginShellFirstAndNoIdTwice) {
  const auto config = DetectConfig::from_system();
  const auto shells = posix_shells(config);
  std::set<std::string> ids;
  for (const auto& s : shells) EXPECT_TRUE(ids.insert(s.id).second) << s.id;
  const auto login = config.login_shell ? platform::real_path(*config.login_shell) : std::nullopt;
  if (!login || !platform::is_executable_file(*login) || login->find("nologin") != std::string::npos)
    GTEST_SKIP() << "no usable login shell for this user";
  ASSERT_FALSE(shells.empty());
  EXPECT_EQ(shells.front().exe_path, *login);
}

TEST(DetectShells, PowerShellComesFirstThenPosixShells) {
  TempFolder tmp;
  DetectConfig config = empty_config(tmp);
  EXPECT_TRUE(detect_shells(config).empty());

  config.powershell_root = tmp.folder("powershell");
  const auto pwsh = tmp.file("powershell/7/pwsh", pwsh_script("echo 7.4.6"));
  const auto fake = tmp.file("real/fakesh", "#!/bin/sh\necho fakesh 1.2\n");
  config.shells_file = tmp.file("shells", fake + "\n", 0644);
  const auto shells = detect_shells(config);
  ASSERT_EQ(shells.size(), 2u);
  EXPECT_EQ(shells[0].id, "pwsh7");
  EXPECT_EQ(shells[0].exe_path, pwsh);
  EXPECT_EQ(shells[0].version, "7.4.6");
  EXPECT_TRUE(shells[0].available);
  EXPECT_EQ(shells[1].id, "fakesh");
  EXPECT_EQ(shells[1].version, "1.2");
}

TEST(ShellInfo, PathTextReplacesInvalidUtf8) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"/opt/pwsh", "/opt/pwsh"},
      {"/x/\xff/pwsh", "/x/\xEF\xBF\xBD/pwsh"},
      {"/\xC3\xA9t\xC3\xA9", "/\xC3\xA9t\xC3\xA9"},
      {"/\xE2\x82", "/\xEF\xBF\xBD"},              // cut-off sequence: one replacement
      {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_info("pwsh7", "PowerShell 7", c.in, "", false, ShellKind::Pwsh7).exe_path, c.out) << c.in;
}

}  // namespace
}  // namespace tovik::shells
